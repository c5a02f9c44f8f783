#include "run_limits.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dispvop {

namespace {

// The start of a small file, at most `size` bytes: the count read (0 where
// the read fails), or -1 where it cannot be opened.
long read_start(const char *path, char *buf, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, buf, size);
    close(fd);
    return std::max<long>(long(n), 0);
}

// The census runs on main's thread before any other starts: buffers of
// its own, static, leave the stack (which may be small) alone.
char groups_text[4096];
constexpr char mount[] = "/sys/fs/cgroup";
// A path below the mount is made of the controllers and the path of one
// line of groups_text, and a file name (the longest: cpu.cfs_period_us).
char cgroup_path[sizeof mount + 1 + sizeof groups_text + 1 + 32];

long read_cgroup_file(void *, text_slice dir, text_slice path, const char *file, char *buf, std::size_t size) {
    const std::size_t leaf = std::strlen(file);
    char *p = cgroup_path;
    p = std::copy(mount, mount + sizeof mount - 1, p);
    if (dir.size) {
        *p++ = '/';
        p = std::copy(dir.data, dir.data + dir.size, p);
    }
    p = std::copy(path.data, path.data + path.size, p);
    *p++ = '/';
    p = std::copy(file, file + leaf, p);
    *p = '\0';
    return read_start(cgroup_path, buf, size);
}

// A container limited to 2 CPUs still sees every CPU of the host in its
// affinity mask. No /proc/self/cgroup reads as no cgroup: no quota.
unsigned quota_cpus() {
    const long n = read_start("/proc/self/cgroup", groups_text, sizeof groups_text);
    return cgroup_cpus({groups_text, std::size_t(std::max(n, 0L))}, read_cgroup_file, nullptr);
}

// A number as atoll reads one: blanks, a sign, digits; 0 where there is
// none. Saturates where atoll's result is undefined.
long long number(const char *p, const char *end) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    long long n = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        n = n > (LLONG_MAX - 9) / 10 ? LLONG_MAX : n * 10 + (*p - '0');
    return negative ? -n : n;
}

bool same(text_slice s, const char *word) {
    const std::size_t n = std::strlen(word);
    return s.size == n && std::memcmp(s.data, word, n) == 0;
}

// Whether the comma-separated controllers name `word`.
bool lists(text_slice controllers, const char *word) {
    const char *p = controllers.data, *const end = p + controllers.size;
    for (;;) {
        const char *comma = std::find(p, end, ',');
        if (same({p, std::size_t(comma - p)}, word))
            return true;
        if (comma == end)
            return false;
        p = comma + 1;
    }
}

} // namespace

unsigned usable_cpus() {
    // Where the kernel's mask is larger than the set (thousands of CPUs)
    // the call fails and the set stays empty: one CPU.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return cpus_within(unsigned(CPU_COUNT(&set)), quota_cpus());
}

unsigned cpus_within(unsigned affinity, unsigned quota) {
    const unsigned n = std::max(1u, affinity);
    return quota != 0 && quota < n ? quota : n;
}

unsigned cgroup_cpus(text_slice groups, cgroup_reader read, void *context) {
    unsigned cpus = 0;
    const auto take = [&cpus](long long q, long long p) {
        if (q > 0 && p > 0) {
            // A quota beyond any machine is no limit to speak of.
            const auto n = unsigned(std::clamp<long long>(q / p + (q % p != 0), 1, UINT_MAX));
            cpus = cpus == 0 ? n : std::min(cpus, n);
        }
    };
    // The files are a line each: "max 100000", "200000 100000", "-1".
    char value[64], period[64];
    const char *at = groups.data, *const end = at + groups.size;
    // Lines are "id:controllers:path"; v2's has no controllers.
    while (at < end) {
        const char *const line_end = std::find(at, end, '\n');
        const char *const c1 = std::find(at, line_end, ':');
        const char *const c2 = c1 == line_end ? line_end : std::find(c1 + 1, line_end, ':');
        at = line_end + (line_end < end);
        if (c2 == line_end)
            continue;
        const text_slice controllers{c1 + 1, std::size_t(c2 - c1 - 1)}, path{c2 + 1, std::size_t(line_end - c2 - 1)};
        if (controllers.size == 0) {
            const long n = read(context, {"", 0}, path, "cpu.max", value, sizeof value);
            const char *const space = n < 0 ? nullptr : std::find(value, value + n, ' ');
            if (space && space != value + n)
                take(number(value, space), number(space, value + n));
        } else if (lists(controllers, "cpu")) {
            // Mounted under its controllers' names, or under "cpu" alone. A
            // quota of -1 is none, whatever the period: that file is not
            // read.
            for (const text_slice dir : {controllers, text_slice{"cpu", 3}}) {
                const long q = read(context, dir, path, "cpu.cfs_quota_us", value, sizeof value);
                if (q >= 0 && number(value, value + q) <= 0)
                    break;
                const long p = q < 0 ? -1 : read(context, dir, path, "cpu.cfs_period_us", period, sizeof period);
                if (p >= 0) {
                    take(number(value, value + q), number(period, period + p));
                    break;
                }
            }
        }
    }
    return cpus;
}

namespace {

// Descriptors below this are looked at one by one, with poll (which needs
// no /proc and allocates nothing): a process seldom has more.
constexpr int looked_at = 64;

// Without a listing of /proc/thread-self/fd, descriptors are looked at up
// to the soft limit, at least up to this and at most up to the other.
constexpr unsigned long window_least = 1024, window_most = 4096;

// RLIMIT_NOFILE's soft limit. getrlimit fails only on a bad address; Linux
// bounds the limit by fs.nr_open, and RLIM_INFINITY would read as
// ULONG_MAX anyway.
unsigned long soft_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    return (unsigned long)lim.rlim_cur;
}

// Calls `f` for each descriptor open in [first, end). poll takes no more
// descriptors a call than the soft limit allows; with a limit of 0, fcntl
// looks at each.
template <class F> void each_open(int first, int end, unsigned long limit, F &&f) {
    constexpr int batch = looked_at;
    pollfd fds[batch];
    const int n = int(std::min<unsigned long>(batch, limit));
    for (int at = first; at < end;) {
        const int k = std::min(std::max(n, 1), end - at);
        for (int i = 0; i < k; ++i)
            fds[i] = {at + i, 0, 0};
        if (n == 0 || poll(fds, nfds_t(k), 0) < 0) {
            for (int i = 0; i < k; ++i)
                fds[i].revents = fcntl(at + i, F_GETFD) < 0 ? POLLNVAL : 0;
        }
        for (int i = 0; i < k; ++i)
            if (!(fds[i].revents & POLLNVAL))
                f(at + i);
        at += k;
    }
}

// The descriptors at or above `looked_at` in the calling thread's table,
// /proc/thread-self/fd, read with getdents64 into a small buffer (opendir
// would allocate one): false where it cannot be listed. Its own
// descriptor is left out.
template <class F> bool each_listed(F &&f) {
    const int dir = open("/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // The directory's offsets are a descriptor's number + 2 ("." and ".."
    // before them): the listing starts at the first not looked at.
    lseek(dir, looked_at + 2, SEEK_SET);
    alignas(8) char buf[256];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            unsigned short reclen;
            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
            // A name is a descriptor's number (the listing starts past "."
            // and "..", which would read as 0).
            const char *name = buf + at + 19;
            at += reclen;
            const long long fd = number(name, name + std::strlen(name));
            if (fd >= looked_at && fd != dir)
                f(int(fd));
        }
    }
    close(dir);
    return n == 0;
}

} // namespace

// Those below `looked_at` are looked at with poll; those above, few or
// none, are read from /proc/thread-self/fd. Descriptors above the soft
// limit (a parent lowered it after opening them) count too.
//
// Without the listing (no /proc, or no descriptor free to read it) poll
// looks at every descriptor up to the soft limit, but at least up to
// window_least and at most up to window_most. A descriptor above that is
// not seen: the starter's close_range still closes it, but only a copy of
// standard output at or below the highest has its close's error taken as
// the output's. That would take a process with no /proc, a copy of its
// output above descriptor 1023 and a kernel without CLOSE_RANGE_UNSHARE.
int highest_open() {
    int highest = highest_open_below(looked_at);
    const auto open_one = [&highest](int fd) { highest = std::max(highest, fd); };
    // What a listing that failed part way saw is open all the same.
    if (!each_listed(open_one)) {
        const unsigned long limit = soft_limit();
        const unsigned long window = std::min(std::max(limit, window_least), window_most);
        each_open(looked_at, int(window), limit, open_one);
    }
    return highest;
}

int highest_open_below(int end) {
    int highest = -1;
    each_open(0, end, soft_limit(), [&highest](int fd) { highest = fd; });
    return highest;
}

// Any of the lowest descriptors closed is free; where all are open, an
// open shows whether one is left. A path descriptor of "/" is closed
// without a flush, whatever file systems the process has open.
bool descriptor_free() {
    const unsigned long limit = soft_limit();
    const int low = int(std::min<unsigned long>(limit, looked_at));
    int open_low = 0;
    each_open(0, low, limit, [&open_low](int) { ++open_low; });
    if (open_low < low)
        return true;
    const int fd = open("/", O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace dispvop
