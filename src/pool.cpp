#include "pool.h"

#include "driver.h"
#include "eventcount.h"
#include "pool_limits.h"
#include "run_limits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/close_range.h>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace dispvop {

namespace {

using namespace pool_limits;

// A ring entry's length that stands for no text: the writer examines the
// file itself, at its turn (see examine_run).
constexpr std::uint16_t for_writer = 0xFFFF;
static_assert(entry_room <= ring_bytes / 8 && max_outcome < for_writer, "an entry's length fits its field");
// The starter's copy of the process's descriptors holds the lowest this
// many (close_range copies at least these, whatever range it closes).
constexpr int copied_fds = 64;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Workers claim runs of files from claim_, examine each into their own
// ring and announce the run in its head; the calling thread, the only
// writer, writes the runs in argument order. One more thread, the starter,
// makes the workers: its descriptor table holds none of the process's
// descriptors, so theirs, copies of it, hold none either. Shared:
//   claim_        the next file nobody has claimed; the writer claims one
//                 itself, with a compare, while no worker is live;
//   written_      files written, which bounds the claims (window);
//   heads_        the runs: which worker has them, where in its ring,
//                 published by heads_[].ready;
//   rings_        each worker's texts, and how far the writer has taken
//                 them (tail);
//   wanted_       the file the writer waits for;
//   live_         workers made or being made, and not yet ended;
//   asked_        workers wanted; the starter makes up to this many;
//   workers_      workers made, the starter's alone until it has ended;
//   slow_, slow_count_  slow storage seen, and the files found slow;
//   stop_         the writer has stopped: nothing more is written, so
//                 nothing more is opened or started;
//   copy_error_   what a close of a copy of standard output reported;
//   done_, room_, start_  eventcounts: runs done and workers ended, for
//                 the writer; room in the window, for the workers; workers
//                 asked for, for the starter; and each ring's own, room in
//                 it.
class pool {
public:
    pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow, int highest_fd,
         const file_id *output_file);
    ~pool();
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;

    // Starts the starter, which makes up to n workers; false when it cannot
    // be started.
    bool start(unsigned n);

    // Writes every report from the first file on, or until a write fails,
    // then stops and joins the threads. False when a file failed.
    bool write_all();

private:
    struct alignas(32) run_head {
        // tag() of the run's first file once the run is done.
        std::atomic<std::uint32_t> ready{0};
        std::uint32_t files = 0;
        std::uint32_t worker = 0;
        bool ok = true;
        std::size_t at = 0; // in the worker's ring
    };

    struct alignas(64) ring {
        pool *owner = nullptr;
        unsigned index = 0;
        // Ring bytes, and past their end room for one text that starts
        // near it, so that every text lies in one piece.
        char *bytes = nullptr;
        std::size_t size = 0;
        std::string scratch; // the text being made
        std::size_t head = 0; // the worker's own
        alignas(64) std::atomic<std::size_t> tail{0};
        // The tail the worker waits for.
        std::atomic<std::size_t> want{0};
        eventcount room;
    };

    static std::uint32_t tag(std::size_t i) { return std::uint32_t(i + 1); }
    bool ready(std::size_t w) const {
        return heads_[w % window].ready.load(std::memory_order_acquire) == tag(w);
    }

    // The starter.
    static void *run_starter(void *p);
    void starter();
    bool empty_table();
    bool is_output(int fd) const;
    bool spawn(unsigned n);
    void ask(unsigned n);

    // Workers.
    static void *run_worker(void *r);
    void work(ring &r);
    bool claim(std::size_t &first, std::size_t &files);
    void examine_run(ring &r, std::size_t first, std::size_t files);
    void note_slow(std::size_t i);

    // The writer.
    bool examine_here(const char *name);
    std::size_t write_run(std::size_t w);
    void write_entry(const char *name, const char *text, std::size_t n);
    void wait_for_run(std::size_t w);
    bool takes_files() {
        return takes_files_ || (takes_files_ = cannot_start_.load(std::memory_order_acquire));
    }
    std::size_t examine_claimed(std::size_t w);
    void stop_and_join();

    char *const *const names_;
    const std::size_t count_;
    output &out_;
    const std::size_t first_;
    const int highest_fd_;
    // The file standard output writes to; null when it has no status.
    const file_id output_file_;
    const bool has_output_file_;
    // On a terminal each report is shown as soon as it is done: one file a
    // claim.
    const bool one_at_a_time_;
    // Files a run is sized by: runs_per_worker runs for each worker.
    std::size_t run_divisor_ = 1;

    // The writer's own.
    bool ok_ = true;
    // It examines files itself while no worker is there: once none can be
    // made, or once it has waited long for one (the starter may be held in
    // the close of a copy on a network file system).
    bool takes_files_ = false;
    std::size_t room_told_;
    std::string here_; // the text of a file the writer examines itself
    pthread_t starter_thread_{};
    bool starter_started_ = false;

    alignas(64) std::atomic<std::size_t> claim_;
    alignas(64) std::atomic<std::size_t> written_;
    std::atomic<std::size_t> wanted_{0};
    std::atomic<unsigned> live_{0};
    std::atomic<unsigned> asked_{0};
    // The starter could not make a worker it was asked for: it makes none
    // after that.
    std::atomic<bool> cannot_start_{false};
    std::atomic<bool> slow_;
    std::atomic<std::size_t> slow_count_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> copy_error_{0};
    eventcount done_;
    eventcount room_;
    eventcount start_;

    unsigned workers_ = 0;
    pthread_t threads_[max_workers];

    run_head heads_[window];
    ring rings_[max_workers];
};

pool::pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow, int highest_fd,
           const file_id *output_file)
    : names_(names), count_(count), out_(out), first_(first), highest_fd_(highest_fd),
      output_file_(output_file ? *output_file : file_id{}), has_output_file_(output_file != nullptr),
      one_at_a_time_(out.interactive()), room_told_(first), claim_(first), written_(first), slow_(slow) {
    here_.reserve(max_outcome);
}

pool::~pool() {
    for (ring &r : rings_)
        delete[] r.bytes;
}

bool pool::start(unsigned n) {
    run_divisor_ = runs_per_worker * n;
    asked_.store(n, std::memory_order_relaxed);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    starter_started_ = pthread_create(&starter_thread_, &attr, run_starter, this) == 0;
    pthread_attr_destroy(&attr);
    return starter_started_;
}

void *pool::run_starter(void *p) {
    static_cast<pool *>(p)->starter();
    return nullptr;
}

// Makes the workers asked for, as they are asked for, until the writer
// stops or a worker cannot be made. It examines no file, so that it is
// free to start workers for slow storage however long files take.
void pool::starter() {
    if (!empty_table()) {
        // Workers' tables would be copies of the process's: none is made,
        // and the writer examines every file itself.
        cannot_start_.store(true, std::memory_order_release);
        done_.notify();
        return;
    }
    for (unsigned served = 0;;) {
        wait_until(start_, [this, served] {
            return stop_.load(std::memory_order_relaxed) || asked_.load(std::memory_order_relaxed) > served;
        });
        if (stop_.load(std::memory_order_relaxed))
            return;
        served = asked_.load(std::memory_order_relaxed);
        if (!spawn(served)) {
            cannot_start_.store(true, std::memory_order_relaxed);
            return;
        }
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
// and their errors reported as the writer's own close's. Whatever the
// table held that the writer opened since is closed too. False when no
// table of its own can be had.
bool pool::empty_table() {
    int top;
    if (close_range(copied_fds, ~0U, CLOSE_RANGE_UNSHARE) == 0)
        top = std::min(highest_fd_ + 1, copied_fds - 1);
    else if (unshare(CLONE_FILES) == 0)
        top = highest_fd_ + 1;
    else
        return false;
    for (int fd = 0; fd <= top; ++fd) {
        if (is_output(fd) && close(fd) != 0 && errno != EINTR) {
            int none = 0;
            copy_error_.compare_exchange_strong(none, errno, std::memory_order_relaxed);
        }
    }
    if (close_range(0, ~0U, 0) != 0) {
        for (int fd = 0; fd <= top; ++fd)
            close(fd);
    }
    return true;
}

// Whether descriptor fd of this thread's table is standard output or
// another descriptor of its file.
bool pool::is_output(int fd) const {
    if (fd == STDOUT_FILENO)
        return true;
    file_id id;
    return has_output_file_ && filelength(fd, &id) && id.dev == output_file_.dev && id.ino == output_file_.ino;
}

// More workers wanted: at least n.
void pool::ask(unsigned n) {
    unsigned asked = asked_.load(std::memory_order_relaxed);
    while (asked < n && !asked_.compare_exchange_weak(asked, n, std::memory_order_relaxed)) {
    }
    start_.notify();
}

// Brings the workers up to n, never more than files are left unclaimed;
// false when a worker could not have its memory or its thread, for want of
// memory or of threads: the run is left to those there are.
bool pool::spawn(unsigned n) {
    const std::size_t claimed = claim_.load(std::memory_order_relaxed);
    const std::size_t left = claimed < count_ ? count_ - claimed : 0;
    n = unsigned(std::min<std::size_t>({n, max_workers, workers_ + left}));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    bool ok = true;
    for (; workers_ < n && !stop_.load(std::memory_order_relaxed); ++workers_) {
        ring &r = rings_[workers_];
        if (r.bytes == nullptr) {
            r.size = slow_.load(std::memory_order_relaxed) ? slow_ring_bytes : ring_bytes;
            r.bytes = new (std::nothrow) char[r.size + entry_room];
        }
        ok = r.bytes != nullptr;
        if (ok) {
            try {
                r.scratch.reserve(max_outcome);
            } catch (const std::bad_alloc &) {
                ok = false;
            }
        }
        if (!ok)
            break;
        r.owner = this;
        r.index = workers_;
        live_.fetch_add(1, std::memory_order_relaxed);
        if (pthread_create(&threads_[workers_], &attr, run_worker, &r) != 0) {
            // The writer may be waiting for the last worker to end.
            live_.fetch_sub(1, std::memory_order_release);
            done_.notify();
            ok = false;
            break;
        }
    }
    pthread_attr_destroy(&attr);
    return ok;
}

void *pool::run_worker(void *r) {
    ring &mine = *static_cast<ring *>(r);
    mine.owner->work(mine);
    return nullptr;
}

void pool::work(ring &r) {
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
    // Without one, it examines nothing.
    if (close_range(0, ~0U, CLOSE_RANGE_UNSHARE) == 0 || unshare(CLONE_FILES) == 0) {
        std::size_t first = 0, files = 0;
        while (claim(first, files))
            examine_run(r, first, files);
    }
    live_.fetch_sub(1, std::memory_order_release);
    done_.notify();
}

// Claims the next run of files that fits in the window, waiting for room;
// false once every file is claimed or the writer has stopped.
bool pool::claim(std::size_t &first, std::size_t &files) {
    for (;;) {
        std::size_t c = claim_.load(std::memory_order_relaxed);
        if (c >= count_ || stop_.load(std::memory_order_relaxed))
            return false;
        const std::size_t room = written_.load(std::memory_order_acquire) + window - c;
        if (room == 0) {
            wait_until(room_, [this] {
                return stop_.load(std::memory_order_relaxed) ||
                       written_.load(std::memory_order_acquire) + window > claim_.load(std::memory_order_relaxed);
            });
            continue;
        }
        std::size_t n = 1;
        if (!one_at_a_time_ && !slow_.load(std::memory_order_relaxed))
            n = std::clamp<std::size_t>((count_ - c) / run_divisor_, 1, max_run);
        n = std::min(n, room);
        if (claim_.compare_exchange_weak(c, c + n, std::memory_order_relaxed)) {
            first = c;
            files = n;
            return true;
        }
    }
}

// Examines a run of files into the ring. Some files are left to the
// writer, which examines them at its turn as one file at a time does:
//  - a file this thread cannot open: a name may reach descriptors through
//    /proc/thread-self, which here names an empty table;
//  - a name whose last part is a symbolic link: /dev/fd/N, /dev/stdin and
//    /proc/self/fd/N reach the process's descriptors, which may then hold
//    the writer's file, where one file at a time has none open;
//  - the file standard output writes to, read once the reports before it
//    are written.
void pool::examine_run(ring &r, std::size_t first, std::size_t files) {
    const std::size_t at = r.head;
    const auto has_room = [&r] { return r.head + entry_room - r.tail.load(std::memory_order_acquire) <= r.size; };
    const file_id *const output_file = has_output_file_ ? &output_file_ : nullptr;
    bool ok = true;
    // One clock read a file: each file ends when the next begins.
    long long begun = now_ns();
    for (std::size_t i = first; i < first + files; ++i) {
        if (!has_room()) {
            // Woken once for a quarter of the ring, not for every run the
            // writer takes from it.
            const std::size_t want = r.head + entry_room + r.size / 4 - r.size;
            r.want.store(want, std::memory_order_relaxed);
            wait_until(r.room, [&] {
                return r.tail.load(std::memory_order_acquire) >= want || stop_.load(std::memory_order_relaxed);
            });
            begun = now_ns();
        }
        // After a failed write nothing more is written: open nothing more.
        if (stop_.load(std::memory_order_relaxed))
            return;
        r.scratch.clear();
        std::uint16_t n = for_writer;
        const int fd = open_file(names_[i], false);
        if (fd >= 0) {
            const verdict v = examine_fd(fd, r.scratch, output_file);
            if (v != verdict::is_output)
                n = std::uint16_t(r.scratch.size());
            ok = ok && v != verdict::failed;
        }
        const long long ended = now_ns();
        if (ended - begun > slow_file_ns)
            note_slow(i);
        begun = ended;
        char *p = r.bytes + r.head % r.size;
        std::memcpy(p, &n, sizeof n);
        r.head += sizeof n;
        if (n != for_writer) {
            std::memcpy(p + sizeof n, r.scratch.data(), n);
            r.head += n;
        }
    }
    run_head &h = heads_[first % window];
    h.files = std::uint32_t(files);
    h.worker = r.index;
    h.ok = ok;
    h.at = at;
    h.ready.store(tag(first), std::memory_order_release);
    done_.notify_if([this, first] { return wanted_.load(std::memory_order_relaxed) == first; });
}

void pool::note_slow(std::size_t i) {
    const std::size_t n = slow_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n >= slow_evidence && n * slow_share >= i + 1 - first_ && !slow_.exchange(true))
        ask(max_workers);
}

bool pool::write_all() {
    std::size_t w = first_;
    while (w < count_ && !out_.failed()) {
        if (ready(w)) {
            w = write_run(w);
            continue;
        }
        // No worker there, and none to come soon: the writer takes the file
        // itself unless a worker has.
        std::size_t unclaimed = w;
        if (live_.load(std::memory_order_acquire) == 0 && takes_files() &&
            claim_.compare_exchange_strong(unclaimed, w + 1, std::memory_order_relaxed)) {
            w = examine_claimed(w);
            continue;
        }
        wait_for_run(w);
    }
    // Every report is out before the wait for the threads: one may be held
    // in a close for as long as a network file system takes.
    out_.flush();
    stop_and_join();
    return ok_;
}

void pool::write_entry(const char *name, const char *text, std::size_t n) {
    out_.append_entry(name, text, n);
    out_.file_done();
}

// Writes the run that starts at file w; returns the file after it.
std::size_t pool::write_run(std::size_t w) {
    const run_head &h = heads_[w % window];
    ring &r = rings_[h.worker];
    const std::size_t end = w + h.files;
    std::size_t at = h.at;
    for (std::size_t i = w; i < end; ++i) {
        const char *p = r.bytes + at % r.size;
        std::uint16_t n;
        std::memcpy(&n, p, sizeof n);
        at += sizeof n;
        if (n == for_writer) {
            ok_ = examine_here(names_[i]) && ok_;
            write_entry(names_[i], here_.data(), here_.size());
        } else {
            write_entry(names_[i], p + sizeof n, n);
            at += n;
        }
        if (out_.failed())
            return end;
    }
    ok_ = ok_ && h.ok;
    r.tail.store(at, std::memory_order_release);
    r.room.notify_if([&r, at] { return at >= r.want.load(std::memory_order_relaxed); });
    written_.store(end, std::memory_order_release);
    if (end - room_told_ >= room_batch) {
        room_told_ = end;
        room_.notify();
    }
    return end;
}

// Returns once run w may be ready, or once there is something else to do.
// A wait of stall_ns for a claimed file means slow storage, even if no
// worker has finished a slow file yet (every worker may be held in one):
// then more workers are asked for. A wait as long with no worker there
// means none is coming soon: the writer takes files itself.
void pool::wait_for_run(std::size_t w) {
    // Workers waiting for room in the window see all there is.
    room_told_ = w;
    room_.notify();
    const auto go_on = [this, w] { return ready(w) || (live_.load(std::memory_order_acquire) == 0 && takes_files()); };
    const auto timed = [this] {
        return (asked_.load(std::memory_order_relaxed) < max_workers && !cannot_start_.load(std::memory_order_relaxed)) ||
               live_.load(std::memory_order_relaxed) == 0;
    };
    const long long since = now_ns();
    for (unsigned k = 0; k < spin_polls; ++k) {
        if (go_on())
            return;
        cpu_relax();
    }
    wanted_.store(w, std::memory_order_relaxed);
    while (!go_on()) {
        const std::uint32_t key = done_.prepare();
        if (go_on()) {
            done_.cancel();
            return;
        }
        const bool stall = timed();
        done_.wait(key, stall ? stall_ns : 0);
        if (stall && now_ns() - since >= stall_ns && !go_on()) {
            if (live_.load(std::memory_order_acquire) == 0) {
                takes_files_ = true;
            } else {
                slow_.store(true, std::memory_order_relaxed);
                ask(max_workers);
            }
            return;
        }
    }
}

// Examines a file on the writer's thread, into here_, as one file at a
// time does: its names reach the process's descriptors.
bool pool::examine_here(const char *name) {
    here_.clear();
    return examine_file(name, here_);
}

// The writer examines file w, which it has claimed, and writes its entry.
std::size_t pool::examine_claimed(std::size_t w) {
    ok_ = examine_here(names_[w]) && ok_;
    write_entry(names_[w], here_.data(), here_.size());
    written_.store(w + 1, std::memory_order_release);
    return w + 1;
}

void pool::stop_and_join() {
    stop_.store(true, std::memory_order_relaxed);
    room_.notify();
    start_.notify();
    // The starter has made every worker there is once it has ended.
    if (starter_started_)
        pthread_join(starter_thread_, nullptr);
    for (unsigned k = 0; k < workers_; ++k) {
        rings_[k].room.notify();
        pthread_join(threads_[k], nullptr);
    }
    if (const int err = copy_error_.load(std::memory_order_relaxed))
        out_.take_close_error(err);
}

// A pool for the files from `first` on, its workers started; null when
// there can be none.
pool *start_pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow) {
    // With no descriptor free every file is an open error one at a time
    // too, where workers with tables of their own would open them.
    const descriptor_census d = count_descriptors();
    if (d.free == 0)
        return nullptr;
    // Standard output's file, which workers leave to the writer.
    file_id output_file;
    const bool known = filelength(STDOUT_FILENO, &output_file).has_value();
    // A thread's first malloc would reserve an arena of 64 MiB of address
    // space, which a memory limit may refuse. Workers allocate nothing per
    // file (rings and texts are set up when they start), and what they or
    // a library call on them allocate comes from the one arena.
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
    pool *p = nullptr;
    try {
        p = new pool(names, count, out, first, slow, d.highest, known ? &output_file : nullptr);
        const std::size_t keeps_busy = (count - first + files_per_worker - 1) / files_per_worker;
        if (p->start(slow ? max_workers : unsigned(std::min<std::size_t>(usable_cpus(), keeps_busy))))
            return p;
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
    std::string text;
    text.reserve(max_outcome);
    for (std::size_t i = 0; i < count && !out.failed(); ++i) {
        if (may_start && (slow || count - i > serial_files)) {
            may_start = false;
            if (pool *p = start_pool(names, count, out, i, slow)) {
                ok = p->write_all() && ok;
                delete p;
                return ok;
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
        slow = timed && now_ns() - begun > slow_file_ns;
        out.append_entry(names[i], text.data(), text.size());
        out.file_done();
    }
    return ok;
}

} // namespace dispvop
