// Examining many files at once. Worker threads open and read files
// concurrently; the calling thread alone writes, every report in argument
// order, so the output is the same as one file at a time.
#ifndef DISPVOP_POOL_H
#define DISPVOP_POOL_H

#include "output.h"

#include <cstddef>
#include <functional>
#include <string>

namespace dispvop {

// Appends the outcome of each of names[0..count) to `out` in that order,
// calling out.file_done() after each, and stops once a write has failed.
// A small run is examined on the calling thread alone; workers start once
// more than 64 files remain or a file proves slow. Every worker has ended
// when this returns. False when any file failed.
bool examine_all(char *const *names, std::size_t count, output &out);

// CPUs' worth of CPU quota (cgroup v2 cpu.max, v1 cfs_quota_us over
// cfs_period_us), rounded up, for a process whose /proc/self/cgroup reads
// `groups`; the smallest when several apply, 0 when there is none. `read`
// fetches a file by its path below the cgroup mount, e.g.
// "/user.slice/cpu.max", and is false when it cannot.
unsigned cgroup_cpus(const std::string &groups,
                     const std::function<bool(const std::string &path, std::string &text)> &read);

} // namespace dispvop

#endif
