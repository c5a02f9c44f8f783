// What the machine lets a run use at once: CPUs (affinity and cgroup
// quota) and free descriptors.
#ifndef DISPVOP_RUN_LIMITS_H
#define DISPVOP_RUN_LIMITS_H

#include <functional>
#include <string>

namespace dispvop {

// The CPUs this process may run on: its affinity mask (so taskset counts),
// capped by its cgroup's CPU quota. At least 1.
unsigned usable_cpus();

// The CPUs of an affinity mask of `affinity` CPUs under a quota worth
// `quota` CPUs (0: none): the smaller, at least 1.
unsigned cpus_within(unsigned affinity, unsigned quota);

// CPUs' worth of CPU quota (cgroup v2 cpu.max, v1 cfs_quota_us over
// cfs_period_us), rounded up, for a process whose /proc/self/cgroup reads
// `groups`; the smallest when several apply, 0 when there is none. `read`
// fetches a file by its path below the cgroup mount, e.g.
// "/user.slice/cpu.max", and is false when it cannot.
unsigned cgroup_cpus(const std::string &groups,
                     const std::function<bool(const std::string &path, std::string &text)> &read);

// The process's descriptor table: how many descriptors are free below
// RLIMIT_NOFILE, and the highest one open.
struct descriptor_census {
    unsigned long free = 0;
    int highest = -1;
};

// Counted from a listing of /proc/self/fd, the listing's own descriptor
// left out. Without a listing (no /proc, or no descriptor left to read
// it) nothing is known free.
descriptor_census count_descriptors();

} // namespace dispvop

#endif
