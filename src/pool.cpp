// The pool's policy: whether a run is examined one file at a time or by
// workers, how many, and what slow storage and a writer kept waiting call
// for, on the state kept in `pace` (pace.h). The hand-over (handover.h)
// moves the reports; the starter (starter.h) makes the threads.
#include "pool.h"

#include "clock.h"
#include "handover.h"
#include "pool_limits.h"
#include "run_limits.h"
#include "starter.h"
#include "timeline.h"

#include <algorithm>
#include <malloc.h>
#include <new>
#include <string>
#include <unistd.h>

namespace dispvop {

using namespace pool_limits;

// Once workers run, a worker that was merely preempted on a busy machine
// takes as long as a file on slow storage: slow_evidence such files, and
// one in slow_share at least of those claimed, start the workers for slow
// storage.
void pace::found_slow(std::size_t i) {
    const std::size_t n = slow_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (shows_slow_storage(n, i + 1 - first_) && !slow_.exchange(true))
        starter_->ask(max_workers);
}

// No worker there, and none to come soon: none can be made, or the writer
// has waited long for one (the starter may be held in the close of a copy
// on a network file system).
bool pace::writer_takes_files() {
    return starter_->none_live() && (takes_files_ || (takes_files_ = starter_->cannot_start()));
}

// A long wait matters while more workers can be asked for, or while none
// is there.
bool pace::waits_are_timed() const {
    return (!starter_->asked_all() && !starter_->cannot_start()) || starter_->none_live();
}

// A claimed file that keeps the writer waiting this long means slow
// storage, even if no worker has finished a slow file yet (every worker
// may be held in one): more workers are asked for. A wait as long with no
// worker there means none is coming soon.
void pace::writer_stalled() {
    if (starter_->none_live()) {
        takes_files_ = true;
    } else {
        slow_.store(true, std::memory_order_relaxed);
        starter_->ask(max_workers);
    }
}

namespace {

// A run's workers: how they are doing, the hand-over and the starter.
class pool {
public:
    pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow, const file_id &output_file)
        : out_(out), pace_(first, slow), handover_(names, count, out, first, output_file, pace_), starter_(handover_) {
        pace_.attach(starter_);
    }

    // Starts the starter, which makes n workers; false when it cannot be
    // started.
    bool start(unsigned n) {
        handover_.expect_workers(n);
        return starter_.start(n);
    }

    // Writes every report from the first file on, or until a write fails,
    // then joins the workers (starter::join). An error that a close of
    // standard output's file took away from its turns is the output's
    // last close's. False when a file failed.
    bool write_all() {
        const bool ok = handover_.write_all();
        starter_.join();
        if (const int err = handover_.output_error())
            out_.take_close_error(err);
        return ok;
    }

private:
    output &out_;
    pace pace_;
    handover handover_;
    starter starter_;
};

// A pool whose threads have started stays until the process's exit, which
// frees its memory and ends a starter still waiting to be asked: freeing
// it would only wait for that thread. Held here, so that a leak check sees
// it reachable; volatile, so that the store is not left out as never read.
pool *volatile kept = nullptr;

// A pool for the files from `first` on, its workers started; null when
// there can be none.
pool *start_pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow, unsigned cpus) {
    // With no descriptor free every file is an open error one at a time
    // too, where workers with tables of their own would open them.
    const bool free = descriptor_free();
    DISPVOP_MARK(descriptors_counted, 0);
    if (!free)
        return nullptr;
    // Standard output's file, which workers leave to the writer. Where it
    // cannot be known, any file could be it, and none is read ahead of its
    // turn.
    file_id output_file;
    if (!filelength(STDOUT_FILENO, &output_file))
        return nullptr;
    // A thread's first malloc would reserve an arena of 64 MiB of address
    // space, which a memory limit may refuse. Workers allocate nothing per
    // file (rings and texts are set up when they start), and what they or
    // a library call on them allocate comes from the one arena.
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
    pool *p = nullptr;
    try {
        p = new pool(names, count, out, first, slow, output_file);
        const std::size_t keeps_busy = (count - first + files_per_worker - 1) / files_per_worker;
        const std::size_t workers = std::min<std::size_t>({fast_workers(cpus), keeps_busy, max_workers});
        if (p->start(slow ? max_workers : unsigned(workers))) {
            kept = p;
            return p;
        }
    } catch (const std::bad_alloc &) {
        // No memory for the pool: one file at a time.
    }
    delete p;
    return nullptr;
}

} // namespace

bool examine_all(char *const *names, std::size_t count, output &out) {
    bool ok = true;
    bool slow = false;
    bool may_start = true;
    // On fast storage workers pay only beside the writer, on CPUs of their
    // own; on one CPU only a file that proves slow starts them.
    const unsigned cpus = count > serial_files ? usable_cpus() : 1;
    DISPVOP_MARK(cpus_counted, 0);
    std::size_t slow_files = 0;
    std::string text;
    text.reserve(max_outcome);
    for (std::size_t i = 0; i < count && !out.failed(); ++i) {
        if (may_start && (slow || (cpus > 1 && count - i > serial_files))) {
            may_start = false;
            if (pool *p = start_pool(names, count, out, i, slow, cpus)) {
                return p->write_all() && ok;
            }
            // No worker could start: the rest one at a time, as small runs go.
        }
        // Timed only while a slow file could still start workers for the
        // files after it: a one-file run never reads the clock.
        const bool timed = may_start && i + 1 < count;
        const long long begun = timed ? now_ns() : 0;
        text.clear();
        if (!examine_file(names[i], text))
            ok = false;
        if (timed && now_ns() - begun > slow_file_ns) {
            // In a small run one slow file means slow storage. A large one
            // kept here by a single CPU takes the evidence workers take: a
            // file merely preempted on a busy machine is as slow.
            ++slow_files;
            slow = count <= serial_files || shows_slow_storage(slow_files, i + 1);
        }
        out.append_entry(names[i], text.data(), text.size());
        out.file_done();
    }
    return ok;
}

} // namespace dispvop
