#include "pool.h"

#include "driver.h"
#include "eventcount.h"
#include "run_limits.h"

#include <algorithm>
#include <atomic>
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

// No worker claims a file this far or further ahead of the writer: each
// run is announced at its first file's index modulo this, and workers run
// ahead far enough that one held up by its file or by the scheduler holds
// up nobody else.
constexpr std::size_t window = 4096;
// With this many files or fewer left, starting threads costs more than it
// saves on a warm cache.
constexpr std::size_t serial_files = 64;
// Workers claim runs of consecutive files, so that a claim, a ready flag
// and a wake-up are paid once a run rather than once a file: up to this
// many files, sized so that each worker gets this many runs of what is
// left, down to one file at the end.
constexpr std::size_t max_run = 32;
constexpr std::size_t runs_per_worker = 4;
// Each worker keeps the texts of its finished files in a ring of its own
// until the writer has written them, each text after its length: memory
// stays bounded however slow one file is. A ring has room for a whole run,
// so that the worker of the run the writer waits for never waits for room;
// workers started for slow storage only ever claim one file at a time.
constexpr std::size_t entry_room = 2 + max_outcome;
constexpr std::size_t ring_bytes = 256 * 1024;
constexpr std::size_t slow_ring_bytes = 16 * 1024;
// A worker short of room waits for a quarter of its ring (see
// examine_run), which what it has published always frees: the ring holds
// a whole run besides.
constexpr bool holds(std::size_t ring, std::size_t run) { return ring >= (run + 1) * entry_room + ring / 4; }
static_assert(holds(ring_bytes, max_run) && holds(slow_ring_bytes, 1), "a ring holds a whole run and a quarter");
// A file that takes longer than this means slow storage: then requests are
// kept in flight by more workers than there are CPUs, up to max_workers,
// one file a claim. Once workers run, a worker that was merely preempted
// on a busy machine takes as long, so it takes slow_evidence such files,
// and one in slow_share at least of those claimed, to start the extra
// workers.
constexpr long long slow_file_ns = 1000 * 1000;
constexpr unsigned slow_evidence = 8;
constexpr unsigned slow_share = 8;
constexpr unsigned max_workers = 64;
// A writer kept waiting this long for a claimed file has found slow
// storage itself, even if no worker has finished a slow file yet (every
// worker may be held in one).
constexpr long long stall_ns = 200LL * 1000 * 1000;
// The writer tells workers waiting for room in the window of what it has
// freed every this many files, and always before it sleeps.
constexpr std::size_t room_batch = window / 8;
// A worker needs little stack: one ID block and one report. Sanitizers
// keep their own records on it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t worker_stack = 1024 * 1024;
#else
constexpr std::size_t worker_stack = 128 * 1024;
#endif

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Workers claim runs of files from claim_, examine each into their own
// ring and announce the run in its head; the calling thread, the only
// writer, writes the runs in argument order. Shared between them:
//   claim_            the next file no worker has claimed;
//   written_          files written, which bounds the claims (window);
//   heads_            the runs: which worker has them, where in its ring,
//                     published by heads_[].ready;
//   rings_            each worker's texts, and how far the writer has
//                     taken them (tail);
//   wanted_           the file the writer waits for;
//   live_, starting_  workers not yet ended, and not yet set up;
//   workers_, threads_ the workers started, by the writer or by a worker,
//                     one thread at a time (spawning_);
//   slow_, slow_count_, escalate_, stop_, refused_, begun_  flags, below;
//   done_, room_      eventcounts: runs done (and workers set up or
//                     ended) for the writer, room in the window for the
//                     workers; and each ring's own, room in it.
class pool {
public:
    pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow, int highest_fd);
    ~pool();
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;

    // Starts up to n workers; false when none could be started.
    bool start(unsigned n);

    // Writes every report from the first file on, or until a write fails,
    // then stops and joins the workers. False when a file failed.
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

    // Workers.
    static void *run_worker(void *r);
    void work(ring &r);
    bool take_private_table();
    bool claim(std::size_t &first, std::size_t &files);
    void examine_run(ring &r, std::size_t first, std::size_t files);
    void note_slow(std::size_t i);

    // Starting workers, by the writer or a worker.
    bool try_spawn(unsigned n);
    unsigned spawn(unsigned n);

    // The writer.
    std::size_t write_run(std::size_t w);
    void write_entry(const char *name, const char *text, std::size_t n);
    void wait_for_run(std::size_t w);
    void escalate();
    void stalled();
    std::size_t examine_here(std::size_t w);
    void begin_output();
    void stop_and_join();

    char *const *const names_;
    const std::size_t count_;
    output &out_;
    const std::size_t first_;
    const int highest_fd_;
    // On a terminal each report is shown as soon as it is done: one file a
    // claim.
    const bool one_at_a_time_;
    // Files a run is sized by: runs_per_worker runs for each worker.
    std::size_t run_divisor_ = 1;
    // The workers the first one starts.
    unsigned crew_ = 1;

    // The writer's own.
    bool escalated_;
    bool ok_ = true;
    std::size_t room_told_;
    std::string here_; // the text of a file the writer examines itself

    alignas(64) std::atomic<std::size_t> claim_;
    alignas(64) std::atomic<std::size_t> written_;
    std::atomic<std::size_t> wanted_{0};
    std::atomic<unsigned> live_{0};
    std::atomic<unsigned> starting_{0};
    // Slow storage seen: runs of one file, and more workers.
    std::atomic<bool> slow_;
    std::atomic<std::size_t> slow_count_{0};
    // Workers for slow storage are wanted and are for a worker to start.
    std::atomic<bool> escalate_{false};
    // A thread is starting workers: one at a time does.
    std::atomic<bool> spawning_{false};
    // The writer has stopped: nothing more is written, so nothing is opened.
    std::atomic<bool> stop_{false};
    // A worker could not have a descriptor table of its own.
    std::atomic<bool> refused_{false};
    // Output has begun: a copy of standard output may no longer be closed.
    std::atomic<bool> begun_;
    eventcount done_;
    eventcount room_;

    // Started by the writer, the first worker or a worker for slow storage,
    // one thread at a time.
    std::atomic<unsigned> workers_{0};
    pthread_t threads_[max_workers];

    run_head heads_[window];
    ring rings_[max_workers];
};

pool::pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow, int highest_fd)
    : names_(names), count_(count), out_(out), first_(first), highest_fd_(highest_fd),
      one_at_a_time_(out.interactive()), escalated_(slow), room_told_(first), claim_(first), written_(first),
      slow_(slow), begun_(out.begun()) {
    here_.reserve(max_outcome);
}

pool::~pool() {
    for (ring &r : rings_)
        delete[] r.bytes;
}

// The writer starts one worker, and that worker the others: their tables
// are copies of its own, which holds none of the process's descriptors, so
// only the first copies and closes standard output, once.
bool pool::start(unsigned n) {
    run_divisor_ = runs_per_worker * n;
    // Never more workers than files.
    crew_ = unsigned(std::min<std::size_t>(n, count_ - first_));
    // No other thread can be starting workers yet.
    return spawn(1) > 0;
}

// spawn(n) unless another thread is starting workers; false then.
bool pool::try_spawn(unsigned n) {
    if (spawning_.exchange(true, std::memory_order_acquire))
        return false;
    spawn(n);
    spawning_.store(false, std::memory_order_release);
    return true;
}

// Brings the workers up to n, never more than files are left unclaimed; a
// worker that cannot have its memory or its thread, for want of memory or
// of threads, leaves the run to those there are. A new thread starts in
// its maker's descriptor table, and its first step copies part of that
// table and closes the copies (see take_private_table). So the writer makes
// threads only while nothing is written (or on a terminal, whose close
// reports no write-back error): no close of a copy of standard output
// comes after a write and takes an error that is the writer's to report.
// Otherwise a worker, whose table holds none of the process's descriptors,
// makes them.
unsigned pool::spawn(unsigned n) {
    const std::size_t claimed = claim_.load(std::memory_order_relaxed);
    const std::size_t left = claimed < count_ ? count_ - claimed : 0;
    unsigned made = workers_.load(std::memory_order_relaxed);
    n = unsigned(std::min<std::size_t>({n, max_workers, made + left}));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    for (; made < n; ++made) {
        ring &r = rings_[made];
        if (r.bytes == nullptr) {
            r.size = slow_.load(std::memory_order_relaxed) ? slow_ring_bytes : ring_bytes;
            r.bytes = new (std::nothrow) char[r.size + entry_room];
            if (r.bytes == nullptr)
                break;
            try {
                r.scratch.reserve(max_outcome);
            } catch (const std::bad_alloc &) {
                break;
            }
        }
        r.owner = this;
        r.index = made;
        live_.fetch_add(1, std::memory_order_relaxed);
        starting_.fetch_add(1, std::memory_order_relaxed);
        // Counted before the thread runs, so that a worker it starts in
        // turn takes the next ring; the writer joins what it finds.
        workers_.store(made + 1, std::memory_order_release);
        if (pthread_create(&threads_[made], &attr, run_worker, &r) != 0) {
            workers_.store(made, std::memory_order_release);
            live_.fetch_sub(1, std::memory_order_relaxed);
            starting_.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    pthread_attr_destroy(&attr);
    return made;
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
    const bool own_table = take_private_table();
    starting_.fetch_sub(1, std::memory_order_release);
    done_.notify();
    // Unless the writer is already starting more.
    if (own_table && r.index == 0 && crew_ > 1 && try_spawn(crew_))
        wait_until(done_, [this] { return starting_.load(std::memory_order_acquire) == 0; });
    if (own_table) {
        std::size_t first = 0, files = 0;
        while (claim(first, files))
            examine_run(r, first, files);
    } else {
        refused_.store(true, std::memory_order_relaxed);
    }
    live_.fetch_sub(1, std::memory_order_release);
    done_.notify();
}

// Gives this thread a descriptor table of its own that holds none of the
// process's descriptors. Its opens and closes then take no lock shared with
// the other workers; no name reaches its files (/dev/fd and /proc/self/fd
// name the process's table, as one file at a time); and standard output's
// last close, where a file system reports a write-back error, is the
// writer's. Either way the thread's first table is a copy of its maker's
// (close_range copies the lowest 64 descriptors, unshare all of them),
// closed at once; spawn() says why that close never takes an error. False
// when there is none: the thread examines nothing.
bool pool::take_private_table() {
    // Linux 5.9 on; container profiles that refuse unshare allow this.
    if (close_range(0, ~0U, CLOSE_RANGE_UNSHARE) == 0)
        return true;
    if (unshare(CLONE_FILES) != 0)
        return false;
    if (close_range(0, ~0U, 0) != 0) {
        for (int fd = 0; fd <= highest_fd_; ++fd)
            close(fd);
    }
    return true;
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

void pool::examine_run(ring &r, std::size_t first, std::size_t files) {
    const std::size_t at = r.head;
    const auto has_room = [&r] { return r.head + entry_room - r.tail.load(std::memory_order_acquire) <= r.size; };
    bool ok = true;
    // One clock read a file: each file ends when the next begins.
    long long begun = now_ns();
    for (std::size_t i = first; i < first + files; ++i) {
        if (escalate_.load(std::memory_order_relaxed) && escalate_.exchange(false)) {
            if (try_spawn(max_workers)) {
                // The new threads copy this thread's table: let them, before
                // it opens a file they would copy and close too.
                wait_until(done_, [this] { return starting_.load(std::memory_order_acquire) == 0; });
            } else {
                // Another thread is starting workers; a worker takes this
                // up once it has.
                escalate_.store(true, std::memory_order_relaxed);
            }
            begun = now_ns();
        }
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
        ok = examine_file(names_[i], r.scratch) && ok;
        const long long ended = now_ns();
        if (ended - begun > slow_file_ns)
            note_slow(i);
        begun = ended;
        char *p = r.bytes + r.head % r.size;
        const auto n = std::uint16_t(r.scratch.size());
        std::memcpy(p, &n, sizeof n);
        std::memcpy(p + sizeof n, r.scratch.data(), n);
        r.head += sizeof n + n;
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
        done_.notify();
}

bool pool::write_all() {
    std::size_t w = first_;
    while (w < count_ && !out_.failed()) {
        if (ready(w)) {
            w = write_run(w);
            continue;
        }
        // No worker left (none could have a table of its own): the files
        // left are examined here, one at a time.
        if (live_.load(std::memory_order_acquire) == 0 && !ready(w)) {
            w = examine_here(w);
            continue;
        }
        wait_for_run(w);
    }
    stop_and_join();
    return ok_;
}

void pool::write_entry(const char *name, const char *text, std::size_t n) {
    out_.append_entry(name, text, n);
    if (!begun_.load(std::memory_order_relaxed) && out_.flush_due())
        begin_output();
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
        write_entry(names_[i], p + sizeof n, n);
        if (out_.failed())
            return end;
        at += sizeof n + n;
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

// More workers for slow storage. A worker starts them, between two files:
// their tables then copy none of the process's descriptors.
void pool::escalate() {
    escalated_ = true;
    if (!refused_.load(std::memory_order_relaxed))
        escalate_.store(true, std::memory_order_relaxed);
}

// The writer has waited stall_ns for a claimed file: slow storage, and
// every worker may be held in a file, none free to start more. Where a
// thread it starts may copy standard output, before any output or on a
// terminal (which takes no write-back error), the writer starts them.
void pool::stalled() {
    slow_.store(true, std::memory_order_relaxed);
    if (!escalated_)
        escalate();
    const bool may = !begun_.load(std::memory_order_relaxed) || one_at_a_time_;
    if (may && escalate_.exchange(false) && !try_spawn(max_workers))
        escalate_.store(true, std::memory_order_relaxed);
}

// Returns once run w may be ready, or once there is something else to do.
void pool::wait_for_run(std::size_t w) {
    if (slow_.load(std::memory_order_relaxed) && !escalated_) {
        escalate();
        return;
    }
    // Workers waiting for room in the window see all there is.
    room_told_ = w;
    room_.notify();
    const auto go_on = [this, w] {
        return ready(w) || live_.load(std::memory_order_acquire) == 0 ||
               (!escalated_ && slow_.load(std::memory_order_relaxed));
    };
    // Timed while more workers may be wanted and none has started them.
    const bool timed = !escalated_ || escalate_.load(std::memory_order_relaxed);
    const long long since = timed ? now_ns() : 0;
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
        done_.wait(key, timed ? stall_ns : 0);
        if (timed && now_ns() - since >= stall_ns && !go_on()) {
            stalled();
            return;
        }
    }
}

std::size_t pool::examine_here(std::size_t w) {
    // No worker is left to claim anything, nor will one start: workers
    // that end early could have no table of their own, and refused_ keeps
    // more from starting.
    claim_.store(w + 1, std::memory_order_relaxed);
    here_.clear();
    ok_ = examine_file(names_[w], here_) && ok_;
    write_entry(names_[w], here_.data(), here_.size());
    written_.store(w + 1, std::memory_order_relaxed);
    return w + 1;
}

// Before the first byte is written, every worker has set its table up, so
// that none closes a copy of standard output after it.
void pool::begin_output() {
    wait_until(done_, [this] { return starting_.load(std::memory_order_acquire) == 0; });
    begun_.store(true, std::memory_order_relaxed);
}

void pool::stop_and_join() {
    stop_.store(true, std::memory_order_relaxed);
    room_.notify();
    // A worker that starts others has published them before it ends.
    for (unsigned k = 0; k < workers_.load(std::memory_order_acquire); ++k) {
        rings_[k].room.notify();
        pthread_join(threads_[k], nullptr);
    }
}

// A pool for the files from `first` on, its workers started; null when
// there can be none.
pool *start_pool(char *const *names, std::size_t count, output &out, std::size_t first, bool slow) {
    // With no descriptor free every file is an open error one at a time
    // too, where workers with tables of their own would open them.
    const descriptor_census d = count_descriptors();
    if (d.free == 0)
        return nullptr;
    // Output that has begun, elsewhere than on a terminal, may have an
    // error pending that the first workers' copies of it would take.
    if (out.begun() && !out.interactive())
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
        p = new pool(names, count, out, first, slow, d.highest);
        if (p->start(slow ? max_workers : usable_cpus()))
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
