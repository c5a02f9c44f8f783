#include "pool.h"

#include "driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dispvop {

namespace {

// Finished reports wait here, at their argument index modulo its size,
// until every report before them is out: memory stays bounded however slow
// one file is, and no worker gets further ahead of the writer than this.
constexpr std::size_t window = 256;
// With this many files or fewer left, starting threads costs more than it
// saves on a warm cache.
constexpr std::size_t serial_files = 64;
// A file that takes longer than this means slow storage: then requests are
// kept in flight by more workers than there are CPUs, up to max_workers.
// Once workers run, a worker that was merely preempted on a busy machine
// takes as long, so it takes slow_evidence such files, an eighth at least
// of those claimed, to start the extra workers.
constexpr long long slow_file_ns = 1000 * 1000;
constexpr unsigned slow_evidence = 8;
constexpr unsigned max_workers = 64;
// Off a terminal nothing needs to appear early, so the writer sleeps until
// this many more reports are done rather than waking at every one; and
// workers waiting for the window are woken in batches.
constexpr std::size_t writer_batch = 64;
constexpr std::size_t wake_batch = 32;
// The writer makes the room it has freed known every this many files, and
// always before it sleeps.
constexpr std::size_t publish_batch = 16;
// Polls of the writer's progress before a worker waiting for room in the
// window goes to sleep: some tens of microseconds.
constexpr unsigned window_spin = 2000;
// A worker needs little stack: one ID block and one report.
constexpr std::size_t worker_stack = 256 * 1024;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics");

// Sleeps while `word` holds `expected` (at once back if it does not).
void futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t expected) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t> &word) {
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A pause between polls of a shared word, easing the core's pipeline and
// its sibling hyperthread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The start of a small file, empty if it cannot be read; false if it
// cannot be opened.
bool read_small(const std::string &path, std::string &text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    text.assign(buf, std::size_t(std::max<ssize_t>(n, 0)));
    return true;
}

// A container limited to 2 CPUs still sees every CPU of the host in its
// affinity mask. No /proc/self/cgroup reads as no cgroup: no quota.
unsigned quota_cpus() {
    std::string groups;
    read_small("/proc/self/cgroup", groups);
    return cgroup_cpus(groups, [](const std::string &path, std::string &text) {
        return read_small("/sys/fs/cgroup" + path, text);
    });
}

// The CPUs this process may run on: its affinity mask (so taskset counts),
// capped by its cgroup's quota.
unsigned usable_cpus() {
    // Where the kernel's mask is larger than the set (thousands of CPUs)
    // the call fails and the set stays empty: one CPU.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const unsigned n = unsigned(std::max(1, CPU_COUNT(&set)));
    const unsigned quota = quota_cpus();
    return quota != 0 && quota < n ? quota : n;
}

// The descriptors left free below RLIMIT_NOFILE, and the highest one open.
struct descriptors {
    unsigned long free = 0;
    int highest = -1;
};

// Without a listing of /proc/self/fd (no /proc, or no descriptor left to
// read it) nothing is known free: the run stays one file at a time, with the
// same output.
descriptors census() {
    descriptors d;
    if (DIR *dir = opendir("/proc/self/fd")) {
        // getrlimit fails only on a bad address. Linux bounds the limit by
        // fs.nr_open, and RLIM_INFINITY would read as ULONG_MAX anyway.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        const unsigned long limit = (unsigned long)lim.rlim_cur;
        unsigned long used = 0;
        const int own = dirfd(dir);
        while (const dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.') // "." and "..": the rest are numbers
                continue;
            const long fd = std::strtol(e->d_name, nullptr, 10);
            if (fd == own)
                continue;
            d.highest = std::max(d.highest, int(fd));
            used += (unsigned long)fd < limit;
        }
        closedir(dir);
        // The listing's own descriptor, below the limit, was free.
        d.free = limit - used;
    }
    return d;
}

// Each worker claims the next file, examines it into the file's slot and
// marks it ready; the calling thread, the only writer, appends the ready
// slots to the output in argument order. Workers share nothing but the
// claim counter, the slots and the futex words below. The writer sleeps
// only when it has nothing to write, and a worker wakes it only when it
// sleeps waiting for the file that worker has just finished.
class pool {
public:
    pool(char *const *names, std::size_t count, output &out) : names_(names), count_(count), out_(out) {}
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;

    // Starts workers at file `first`; false when none could be started.
    bool start(std::size_t first, bool slow);

    // Writes every report from `first` on, or until a write fails, then
    // stops and joins the workers. False when a file failed.
    bool write_from(std::size_t first);

private:
    struct alignas(64) slot {
        std::atomic<std::uint32_t> ready{0};
        bool ok = true;
        std::string text;
    };

    static std::uint32_t tag(std::size_t i) { return std::uint32_t(i % window) + 1; }
    static void *run_worker(void *self);
    unsigned spawn(unsigned n);
    void work();
    bool wait_window(std::size_t i);
    void wake_window();
    void wake_writer();
    bool examine_shared(const char *name, std::string &text);
    bool take_descriptor();
    void give_descriptors(std::uint32_t n);
    int open_alone(const char *name);

    char *const *const names_;
    const std::size_t count_;
    output &out_;

    // The writer's own.
    pthread_t threads_[max_workers];
    unsigned workers_ = 0;
    bool escalated_ = false;
    std::size_t first_ = 0;

    alignas(64) std::atomic<std::size_t> claim_{0};
    // Reports written so far; a worker may fill file i once i < written_ + window.
    alignas(64) std::atomic<std::size_t> written_{0};
    std::atomic<std::uint32_t> window_seq_{0};
    std::atomic<std::uint32_t> window_waiters_{0};
    // tag() of the file the writer sleeps for, 0 while it is awake.
    alignas(64) std::atomic<std::uint32_t> writer_wants_{0};
    std::atomic<std::size_t> slow_count_{0};
    std::atomic<bool> slow_{false};
    std::atomic<bool> stop_{false};

    // Workers whose private descriptor table was refused open files in the
    // process's table: they hold one of fd_free_ while a file is open.
    alignas(64) std::atomic<std::uint32_t> fd_free_{0};
    std::atomic<std::uint32_t> fd_waiters_{0};
    std::atomic<bool> draining_{false};
    std::uint32_t fd_budget_ = 0;
    int highest_fd_ = -1;
    // One worker at a time gathers every descriptor. A plain pthread mutex:
    // std::mutex would bring in the C++ runtime's error categories, set up
    // at every start, for a lock that most runs never take.
    pthread_mutex_t drain_ = PTHREAD_MUTEX_INITIALIZER;

    slot slots_[window];
};

bool pool::start(std::size_t first, bool slow) {
    const descriptors d = census();
    // With no descriptor free every file is an open error one at a time
    // too: leave that to the serial path.
    if (d.free == 0)
        return false;
    fd_budget_ = std::uint32_t(std::min<unsigned long>(d.free, max_workers));
    fd_free_.store(fd_budget_);
    highest_fd_ = d.highest;
    first_ = first;
    claim_.store(first);
    written_.store(first);
    slow_.store(slow);
    escalated_ = slow;
    return spawn(slow ? max_workers : usable_cpus()) > 0;
}

// Brings the workers up to n, never more than files are left unclaimed; a
// thread that cannot be created leaves the run to those there are.
unsigned pool::spawn(unsigned n) {
    const std::size_t claimed = claim_.load();
    const std::size_t left = claimed < count_ ? count_ - claimed : 0;
    n = unsigned(std::min<std::size_t>({n, max_workers, workers_ + left}));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    while (workers_ < n && pthread_create(&threads_[workers_], &attr, run_worker, this) == 0)
        ++workers_;
    pthread_attr_destroy(&attr);
    return workers_;
}

void *pool::run_worker(void *self) {
    static_cast<pool *>(self)->work();
    return nullptr;
}

void pool::work() {
    // A private descriptor table: open and close then take no lock shared
    // with the other workers. Its copies of the inherited descriptors are
    // closed at once, standard output above all, so that the writer's close
    // is the last and its error is seen. Standard error stays for runtime
    // diagnostics; this thread writes nothing.
    const bool own_table = unshare(CLONE_FILES) == 0;
    if (own_table && (close_range(0, 1, 0) != 0 || close_range(3, ~0U, 0) != 0)) {
        for (int fd = 0; fd <= highest_fd_; ++fd)
            if (fd != 2)
                close(fd);
    }
    while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t i = claim_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_ || !wait_window(i))
            break;
        slot &s = slots_[i % window];
        s.text.clear();
        const long long begun = now_ns();
        s.ok = own_table ? examine(names_[i], s.text) : examine_shared(names_[i], s.text);
        bool newly_slow = false;
        if (now_ns() - begun > slow_file_ns) {
            const std::size_t n = slow_count_.fetch_add(1) + 1;
            newly_slow = n >= slow_evidence && n * 8 >= i + 1 - first_ && !slow_.exchange(true);
        }
        s.ready.store(1);
        if (newly_slow || writer_wants_.load() == tag(i))
            wake_writer();
    }
}

// Waits until file i fits in the window; false once the run stops.
bool pool::wait_window(std::size_t i) {
    // The writer frees a slot every fraction of a microsecond: a short spin
    // saves it the cost of waking sleepers, which would slow it further.
    for (unsigned k = 0; k < window_spin && i >= written_.load(std::memory_order_acquire) + window; ++k)
        cpu_relax();
    while (i >= written_.load() + window) {
        if (stop_.load())
            return false;
        window_waiters_.fetch_add(1);
        const std::uint32_t seq = window_seq_.load();
        if (i >= written_.load() + window && !stop_.load())
            futex_wait(window_seq_, seq);
        window_waiters_.fetch_sub(1);
    }
    return !stop_.load();
}

void pool::wake_window() {
    window_seq_.fetch_add(1);
    futex_wake_all(window_seq_);
}

void pool::wake_writer() {
    if (writer_wants_.exchange(0) != 0)
        futex_wake_all(writer_wants_);
}

bool pool::write_from(std::size_t w) {
    bool ok = true;
    std::size_t woken_at = w, published_at = w;
    while (w < count_) {
        slot &s = slots_[w % window];
        if (s.ready.load(std::memory_order_acquire) != 0) {
            out_.buffer() += s.text;
            ok = ok && s.ok;
            s.ready.store(0, std::memory_order_relaxed);
            ++w;
            out_.file_done();
            if (out_.failed())
                break;
            // Workers waiting for room poll written_: storing it at every
            // file would pull its cache line away from them each time.
            if (w - published_at >= publish_batch) {
                written_.store(w);
                published_at = w;
                if (w - woken_at >= wake_batch && window_waiters_.load() != 0) {
                    wake_window();
                    woken_at = w;
                }
            }
            continue;
        }
        written_.store(w);
        published_at = w;
        if (slow_.load() && !escalated_) {
            escalated_ = true;
            spawn(max_workers);
        }
        // Nothing to write: no worker may wait for room the writer has made.
        if (window_waiters_.load() != 0)
            wake_window();
        woken_at = w;
        // On a terminal each report goes out as soon as it and all before it
        // are done; elsewhere wake for a batch, or for the one holding it up.
        std::size_t t = out_.interactive() ? w : std::min(w + writer_batch, count_ - 1);
        if (slots_[t % window].ready.load() != 0)
            t = w;
        writer_wants_.store(tag(t));
        if (slots_[t % window].ready.load() == 0 && (escalated_ || !slow_.load()))
            futex_wait(writer_wants_, tag(t));
        writer_wants_.store(0);
    }
    // After a failed write nothing more is opened than is already claimed.
    stop_.store(true);
    wake_window();
    fd_free_.fetch_add(max_workers);
    futex_wake_all(fd_free_);
    for (unsigned k = 0; k < workers_; ++k)
        pthread_join(threads_[k], nullptr);
    return ok;
}

// In the process's descriptor table, files in flight never exceed the
// descriptors that were free.
bool pool::examine_shared(const char *name, std::string &text) {
    if (!take_descriptor())
        return true;
    int fd = open_file(name);
    if (fd < 0 && errno == EMFILE) {
        give_descriptors(1);
        fd = open_alone(name);
    }
    const bool ok = examine_opened(name, fd, text);
    give_descriptors(1);
    return ok;
}

bool pool::take_descriptor() {
    for (;;) {
        std::uint32_t f = fd_free_.load();
        if (stop_.load())
            return false;
        if (f > 0 && !draining_.load()) {
            if (fd_free_.compare_exchange_weak(f, f - 1))
                return true;
            continue;
        }
        fd_waiters_.fetch_add(1);
        futex_wait(fd_free_, f);
        fd_waiters_.fetch_sub(1);
    }
}

void pool::give_descriptors(std::uint32_t n) {
    fd_free_.fetch_add(n);
    if (fd_waiters_.load() != 0)
        futex_wake_all(fd_free_);
}

// An EMFILE while other workers hold files may be theirs: wait until this
// worker holds every descriptor the workers may use, then try again. An
// EMFILE then is the file's own, as it is one file at a time. Returns with
// one descriptor held, as take_descriptor() does.
int pool::open_alone(const char *name) {
    pthread_mutex_lock(&drain_);
    draining_.store(true);
    for (std::uint32_t held = 0; held < fd_budget_;) {
        std::uint32_t f = fd_free_.load();
        if (f > 0) {
            if (fd_free_.compare_exchange_weak(f, f - 1))
                ++held;
            continue;
        }
        fd_waiters_.fetch_add(1);
        futex_wait(fd_free_, 0);
        fd_waiters_.fetch_sub(1);
    }
    const int fd = open_file(name);
    const int err = errno;
    draining_.store(false);
    give_descriptors(fd_budget_ - 1);
    pthread_mutex_unlock(&drain_);
    errno = err;
    return fd;
}

} // namespace

unsigned cgroup_cpus(const std::string &groups,
                     const std::function<bool(const std::string &path, std::string &text)> &read) {
    unsigned cpus = 0;
    const auto take = [&cpus](const std::string &quota, const std::string &period) {
        const long long q = std::atoll(quota.c_str()), p = std::atoll(period.c_str());
        if (q > 0 && p > 0) {
            const auto n = unsigned(std::max(1LL, (q + p - 1) / p));
            cpus = cpus == 0 ? n : std::min(cpus, n);
        }
    };
    std::string value, period;
    // Lines are "id:controllers:path"; v2's has no controllers.
    for (std::size_t at = 0; at < groups.size();) {
        const std::size_t end = std::min(groups.find('\n', at), groups.size());
        const std::string line = groups.substr(at, end - at);
        at = end + 1;
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
        const std::string listed = "," + controllers + ",";
        if (controllers.empty()) {
            // "max 100000" or "200000 100000".
            if (!read(path + "/cpu.max", value))
                continue;
            const std::size_t space = value.find(' ');
            if (space != std::string::npos)
                take(value.substr(0, space), value.substr(space));
        } else if (listed.find(",cpu,") != std::string::npos) {
            const auto cfs = [&](const std::string &dir) {
                if (!read(dir + "/cpu.cfs_quota_us", value))
                    return false;
                return read(dir + "/cpu.cfs_period_us", period);
            };
            // Mounted under its controllers' names, or under "cpu" alone.
            const std::string named = "/" + controllers + path, cpu = "/cpu" + path;
            if (cfs(named) || cfs(cpu))
                take(value, period);
        }
    }
    return cpus;
}

bool examine_all(char *const *names, std::size_t count, output &out) {
    bool ok = true;
    bool slow = false;
    bool may_start = true;
    for (std::size_t i = 0; i < count && !out.failed(); ++i) {
        if (may_start && (slow || count - i > serial_files)) {
            may_start = false;
            pool p(names, count, out);
            if (p.start(i, slow))
                return p.write_from(i) && ok;
            // No worker could start: the rest one at a time, as small runs go.
        }
        // Timed only while a slow file could still start workers for the
        // files after it: a one-file run never reads the clock.
        const bool timed = may_start && i + 1 < count;
        const long long begun = timed ? now_ns() : 0;
        if (!examine(names[i], out.buffer()))
            ok = false;
        slow = timed && now_ns() - begun > slow_file_ns;
        out.file_done();
    }
    return ok;
}

} // namespace dispvop
