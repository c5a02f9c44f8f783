#include "run_limits.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace dispvop {

namespace {

// The start of a small file, empty if it cannot be read; false if it
// cannot be opened. Read into the string, not a stack buffer: the caller's
// stack may be small.
bool read_small(const std::string &path, std::string &text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.resize(4096);
    const ssize_t n = read(fd, &text[0], text.size());
    close(fd);
    text.resize(std::size_t(std::max<ssize_t>(n, 0)));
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

descriptor_census count_descriptors() {
    descriptor_census d;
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

} // namespace dispvop
