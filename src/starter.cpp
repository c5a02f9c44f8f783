#include "starter.h"

#include "run_limits.h"
#include "timeline.h"

#include <algorithm>
#include <cerrno>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace dispvop {

namespace {

using namespace pool_limits;

// The starter's copy of the process's descriptors holds the lowest this
// many (close_range copies at least these, whatever range it closes).
constexpr int copied_fds = 64;

// The memory of the workers a spawn makes is one mapping, a slice each: a
// guard page, the worker's stack above it, then its ring. Their stacks
// are mapped here, not by pthread_create: the library hands the pages of
// a stack it mapped back to the kernel as its thread ends, and that
// flushes the mappings of every CPU running a worker while they work. The
// pool's own memory is left as it is, for the process's exit to free.
struct slices {
    char *base = nullptr;
    std::size_t page, size;
    char *stack(unsigned i) const { return base + i * size + page; }
    char *ring_bytes(unsigned i) const { return stack(i) + worker_stack; }
};

} // namespace

starter::starter(handover &h) : handover_(h) {}

bool starter::start(unsigned n) {
    asked_.store(n, std::memory_order_relaxed);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    starter_started_ = pthread_create(&starter_thread_, &attr, run_starter, this) == 0;
    DISPVOP_MARK(starter_made, 1);
    pthread_attr_destroy(&attr);
    return starter_started_;
}

void *starter::run_starter(void *p) {
    DISPVOP_MARK(starter_begun, 1);
    static_cast<starter *>(p)->make_workers();
    DISPVOP_MARK(thread_ended, 1);
    return nullptr;
}

// Makes the workers asked for, as they are asked for, until the writer
// stops, a worker cannot be made or every file is claimed. It examines no
// file, so that it is free to start workers for slow storage however long
// files take.
void starter::make_workers() {
    const bool table = empty_table();
    DISPVOP_MARK(table_taken, 1);
    if (!table) {
        // Workers' tables would be copies of the process's: none is made,
        // and the writer examines every file itself.
        cannot_start_.store(true, std::memory_order_release);
        handover_.wake_writer();
        return;
    }
    handover_.refuse_magic_links(magic_links_refusable());
    for (unsigned served = 0;;) {
        // Publishes workers_ and threads_ to a writer that then leaves this
        // thread waiting (join).
        making_.store(false, std::memory_order_seq_cst);
        wait_until(start_, [this, served] {
            return handover_.stopped() || handover_.unclaimed() == 0 ||
                   asked_.load(std::memory_order_relaxed) > served;
        });
        // No worker made now would find a file: this thread ends here,
        // while the last files are examined, and not at the process's exit,
        // which would wait for it to be woken and to end.
        if (handover_.unclaimed() == 0)
            return;
        // Either the writer, once stopped, sees this thread at work and
        // joins it, or this thread sees the writer stopped and makes
        // nothing more: each store comes before the other's load.
        making_.store(true, std::memory_order_seq_cst);
        if (handover_.stopped_after_store())
            return;
        served = asked_.load(std::memory_order_relaxed);
        if (!spawn(served))
            return;
    }
}

// Gives the starter a descriptor table with none of the process's
// descriptors, which its workers copy. Its first table is the process's;
// its copy of it is closed here, once a run, and no other thread ever
// copies or closes one: a slow close (a network file system's flush)
// holds up only the starter, and each inherited descriptor is flushed at
// most once. A close of a copy of standard output can take a write-back
// error that is standard output's (NFS and FUSE report one at the next
// close of any of its descriptors): those copies are closed one by one,
// and their errors reported where one file at a time's closes would take
// them (handover::close_output). Whatever the table held that the writer
// opened since is closed too. False when no table of its own can be had.
bool starter::empty_table() {
    int top;
    if (close_range(copied_fds, ~0U, CLOSE_RANGE_UNSHARE) == 0)
        top = highest_open_below(copied_fds);
    else if (unshare(CLONE_FILES) == 0)
        top = highest_open();
    else
        return false;
    for (int fd = 0; fd <= top; ++fd) {
        if (fd == STDOUT_FILENO || handover_.is_output(fd))
            handover_.close_output(fd);
    }
    if (close_range(0, ~0U, 0) != 0) {
        for (int fd = 0; fd <= top; ++fd)
            close(fd);
    }
    return true;
}

void starter::ask(unsigned n) {
    unsigned asked = asked_.load(std::memory_order_relaxed);
    while (asked < n && !asked_.compare_exchange_weak(asked, n, std::memory_order_relaxed)) {
    }
    start_.notify();
}

// Brings the workers up to n, never more than files are left unclaimed;
// false when a worker could not have its memory or its thread, for want of
// memory or of threads: the run is left to those there are, and the writer
// is told at once, before the slices left over are unmapped: with none of
// them there it takes files itself. Every ring and stack is had, in one
// mapping, before the first of these threads is made: a mapping made
// while workers fault in their pages waits for the faults, and held up
// the making of the rest by as much as milliseconds. Under a memory limit
// that mapping is for half as many workers, and half again, until one
// fits.
bool starter::spawn(unsigned n) {
    n = unsigned(std::min<std::size_t>({n, max_workers, workers_ + handover_.unclaimed()}));
    const unsigned first = workers_;
    slices m;
    m.page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t ring = handover_.ring_size();
    m.size = m.page + worker_stack + (ring + entry_room + m.page - 1) / m.page * m.page;
    unsigned mapped = n;
    for (; mapped > first; mapped = first + (mapped - first) / 2) {
        void *p = mmap(nullptr, (mapped - first) * m.size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p != MAP_FAILED) {
            // Small pages, as a stack of its own would have: a huge page
            // would be cleared whole at a worker's first touch, and stay
            // in the process's memory (MAP_STACK says so from Linux 6.7).
            madvise(p, (mapped - first) * m.size, MADV_NOHUGEPAGE);
            m.base = static_cast<char *>(p);
            break;
        }
    }
    unsigned had = first;
    if (m.base != nullptr) {
        for (; had < mapped; ++had) {
            char *const guard = m.stack(had - first) - m.page;
            if (mprotect(guard, m.page, PROT_NONE) != 0 || !handover_.make_ring(had, m.ring_bytes(had - first), ring))
                break;
        }
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    bool ok = had == n;
    for (; workers_ < had && !handover_.stopped(); ++workers_) {
        pthread_attr_setstack(&attr, m.stack(workers_ - first), worker_stack);
        args_[workers_] = {this, workers_};
        live_.fetch_add(1, std::memory_order_relaxed);
        if (pthread_create(&threads_[workers_], &attr, run_worker, &args_[workers_]) != 0) {
            live_.fetch_sub(1, std::memory_order_release);
            ok = false;
            break;
        }
        DISPVOP_MARK(worker_made, 2 + workers_);
    }
    pthread_attr_destroy(&attr);
    if (!ok) {
        // Stored before the wake-up: the writer, woken, looks at both this
        // and live_.
        cannot_start_.store(true, std::memory_order_release);
        handover_.wake_writer();
    }
    if (m.base != nullptr && workers_ < mapped)
        munmap(m.stack(workers_ - first) - m.page, (mapped - workers_) * m.size);
    return ok;
}

void *starter::run_worker(void *p) {
    const worker_arg &a = *static_cast<worker_arg *>(p);
    DISPVOP_MARK(worker_begun, 2 + a.index);
    a.owner->work(a.index);
    DISPVOP_MARK(thread_ended, 2 + a.index);
    return nullptr;
}

void starter::work(unsigned k) {
    // Threads share one set of credentials, whose reference count every
    // open takes and every close drops: one cache line that all workers
    // would pass between them. Setting the keep-capabilities flag to the
    // value it has gives this thread a copy of its own and changes nothing
    // else; where it cannot be set, the count stays shared.
    const int keep = prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
    if (keep >= 0)
        prctl(PR_SET_KEEPCAPS, keep, 0, 0, 0);
    // A table of its own, a copy of the starter's empty one: opens and
    // closes take no lock shared with other workers, and no name reaches
    // another's files (/proc/thread-self/fd names this thread's table).
    // Without one, it examines nothing, and the writer is told as of a
    // worker that could not be made: once none is left, it takes files
    // itself at once (the store comes before live_'s, the wake-up after
    // both).
    if (close_range(0, ~0U, CLOSE_RANGE_UNSHARE) == 0 || unshare(CLONE_FILES) == 0)
        handover_.work(k);
    else
        cannot_start_.store(true, std::memory_order_release);
    // The first worker to find every file claimed lets the starter end.
    if (handover_.unclaimed() == 0)
        start_.notify();
    live_.fetch_sub(1, std::memory_order_release);
    handover_.wake_writer();
}

void starter::join() {
    if (starter_started_) {
        if (making_.load(std::memory_order_seq_cst)) {
            // Every worker there is has been made once the starter has ended.
            start_.notify();
            pthread_join(starter_thread_, nullptr);
            DISPVOP_MARK(joined, 1);
        } else {
            // Waiting to be asked, or ended once every file was claimed,
            // it has made every worker it ever will, and the process's exit
            // ends it: no wake-up and no wait for a thread that would only
            // end.
            pthread_detach(starter_thread_);
        }
    }
    for (unsigned k = 0; k < workers_; ++k) {
        handover_.wake_worker(k);
        pthread_join(threads_[k], nullptr);
        DISPVOP_MARK(joined, 2 + k);
    }
}

} // namespace dispvop
