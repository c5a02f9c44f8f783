// What the machine lets a run use at once: CPUs (affinity and cgroup
// quota) and free descriptors. Nothing here allocates: it runs before the
// pool, where one file at a time allocates nothing of its own.
#ifndef DISPVOP_RUN_LIMITS_H
#define DISPVOP_RUN_LIMITS_H

#include <cstddef>

namespace dispvop {

// The CPUs this process may run on: its affinity mask (so taskset counts),
// capped by its cgroup's CPU quota. At least 1.
unsigned usable_cpus();

// The CPUs of an affinity mask of `affinity` CPUs under a quota worth
// `quota` CPUs (0: none): the smaller, at least 1.
unsigned cpus_within(unsigned affinity, unsigned quota);

// Bytes of a text, not terminated.
struct text_slice {
    const char *data;
    std::size_t size;
};

// Reads the start of the file below the cgroup mount at "/" + dir + path +
// "/" + file ("/cpu,cpuacct" "/box" "/cpu.cfs_quota_us"; no "/" + dir
// where dir is empty) into `buf`, at most `size` bytes: the count read, or
// -1 when it cannot be opened.
using cgroup_reader = long (*)(void *context, text_slice dir, text_slice path, const char *file, char *buf,
                               std::size_t size);

// CPUs' worth of CPU quota (cgroup v2 cpu.max, v1 cfs_quota_us over
// cfs_period_us), rounded up, for a process whose /proc/self/cgroup reads
// `groups`; the smallest when several apply, 0 when there is none.
unsigned cgroup_cpus(text_slice groups, cgroup_reader read, void *context);

// Whether a descriptor below RLIMIT_NOFILE is free: whether one file at a
// time could open a file at all. Lists no directory.
bool descriptor_free();

// The calling thread's highest descriptor open below `end`, or -1.
int highest_open_below(int end);

// The calling thread's highest descriptor open, above the soft limit too,
// or -1; see run_limits.cpp for what is known without /proc.
int highest_open();

} // namespace dispvop

#endif
