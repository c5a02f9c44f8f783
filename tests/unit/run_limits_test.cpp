/*
 * Runs tables of cases through cpus_within() and cgroup_cpus(): the first joins an affinity count
 * and a quota, the second works out the quota from the text of /proc/self/cgroup and the files it
 * leads to. No real cgroup file is opened, as cgroup_cpus() gets its files through a callback,
 * here backed by a map from path to contents. Each row brings its own map, so the rows share no
 * state and can be added or reordered freely.
 */
#include "run_limits.h"

#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

using namespace dispvop;

// The quota caps the affinity mask, never raises it.
TEST(RunLimits, QuotaCapsAffinity) {
    // A quota of 0 stands for no quota, so {8, 0, 8} keeps the affinity. The result is at least 1,
    // even for an affinity of 0.
    const struct {
        unsigned affinity, quota, cpus;
    } rows[] = {
        {8, 0, 8}, {8, 2, 2}, {2, 8, 2}, {4, 4, 4}, {0, 0, 1}, {0, 3, 1}, {1, 1, 1},
    };
    for (const auto &row : rows)
        EXPECT_EQ(cpus_within(row.affinity, row.quota), row.cpus) << row.affinity << " CPUs, quota " << row.quota;
}

// /proc/self/cgroup and the files below the cgroup mount, as a table: the
// CPUs' worth of quota that each gives.
TEST(RunLimits, CgroupQuota) {
    const std::string v2 = "0::/box\n";
    // The controllers stand between the colons; a v2 line has none there.
    const std::string v1 = "4:cpu,cpuacct:/box\n";
    // A v1 path starts with a directory named after the controller list; some rows use /cpu
    // instead.
    const std::string quota = "/cpu,cpuacct/box/cpu.cfs_quota_us", period = "/cpu,cpuacct/box/cpu.cfs_period_us";
    const struct {
        const char *what;
        std::string groups;
        std::map<std::string, std::string> files;
        // Quota divided by period, rounded up: 150000 / 100000 gives 2. 0 means that no usable
        // quota was found, and a quota too large to count gives UINT_MAX. Quota and period must
        // come from the same directory: in "v1 period only as cpu" the pair under /cpu gives 5,
        // where mixing directories would give 2.
        unsigned cpus;
    } rows[] = {
        {"v2 without quota", v2, {{"/box/cpu.max", "max 100000\n"}}, 0},
        {"v2, 2 CPUs", v2, {{"/box/cpu.max", "200000 100000\n"}}, 2},
        {"v2, 1.5 CPUs rounded up", v2, {{"/box/cpu.max", "150000 100000\n"}}, 2},
        {"v2, half a CPU is one", v2, {{"/box/cpu.max", "50000 100000\n"}}, 1},
        {"v2, last line without newline", "0::/box", {{"/box/cpu.max", "300000 100000"}}, 3},
        {"v1 without quota", v1, {{quota, "-1\n"}, {period, "100000\n"}}, 0},
        {"v1, 2 CPUs", v1, {{quota, "200000\n"}, {period, "100000\n"}}, 2},
        {"v1 mounted as cpu", v1,
         {{"/cpu/box/cpu.cfs_quota_us", "400000\n"}, {"/cpu/box/cpu.cfs_period_us", "100000\n"}}, 4},
        {"v1 cpu among others", "3:cpuset,cpu:/box\n",
         {{"/cpuset,cpu/box/cpu.cfs_quota_us", "200000\n"}, {"/cpuset,cpu/box/cpu.cfs_period_us", "100000\n"}}, 2},
        {"v1 cpuacct is not cpu", "4:cpuacct:/box\n",
         {{"/cpuacct/box/cpu.cfs_quota_us", "200000\n"}, {"/cpuacct/box/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1 without its period", v1, {{quota, "200000\n"}}, 0},
        {"v1 quota read as nothing", v1, {{quota, ""}, {period, "100000\n"}}, 0},
        {"v1 quota with blanks and a sign", v1, {{quota, " \t+200000\n"}, {period, "100000\n"}}, 2},
        {"v1 quota beyond any number", v1, {{quota, "99999999999999999999999\n"}, {period, "1\n"}}, UINT_MAX},
        {"v1 controller of three letters not cpu", "4:cpx:/box\n",
         {{"/cpx/box/cpu.cfs_quota_us", "200000\n"}, {"/cpx/box/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1 period only as cpu", v1,
         {{quota, "200000\n"}, {"/cpu/box/cpu.cfs_quota_us", "500000\n"}, {"/cpu/box/cpu.cfs_period_us", "100000\n"}},
         5},
        {"v1 and v2, the smaller wins", "4:cpu,cpuacct:/box\n0::/box\n",
         {{quota, "300000\n"}, {period, "100000\n"}, {"/box/cpu.max", "200000 100000\n"}}, 2},
        {"v2 and v1, the smaller wins", "0::/box\n4:cpu,cpuacct:/box\n",
         {{quota, "300000\n"}, {period, "100000\n"}, {"/box/cpu.max", "500000 100000\n"}}, 3},
        {"other controllers only", "2:memory:/box\n1:name=systemd:/box\n", {{"/box/cpu.max", "100000 100000\n"}}, 0},
        {"cpu.max missing", v2, {}, 0},
        {"cpu.max empty", v2, {{"/box/cpu.max", ""}}, 0},
        {"cpu.max of one word", v2, {{"/box/cpu.max", "200000\n"}}, 0},
        {"cpu.max not numbers", v2, {{"/box/cpu.max", "lots often\n"}}, 0},
        {"period 0", v2, {{"/box/cpu.max", "200000 0\n"}}, 0},
        {"line without controllers' colon", "0/box\n", {{"/box/cpu.max", "200000 100000\n"}}, 0},
        {"empty /proc/self/cgroup", "", {{"/box/cpu.max", "200000 100000\n"}}, 0},
    };
    // The files as the reader's context; a read fetches at most the room
    // given, as a read of the file's start does.
    using files = std::map<std::string, std::string>;
    const cgroup_reader read = [](void *context, text_slice dir, text_slice path, const char *file, char *buf,
                                  std::size_t size) -> long {
        const files &f = *static_cast<const files *>(context);
        // An empty dir adds no slash, so the v2 name is "/box/cpu.max", while dir "cpu" gives
        // "/cpu/box/cpu.cfs_quota_us".
        const std::string name = (dir.size ? "/" + std::string(dir.data, dir.size) : std::string()) +
                                 std::string(path.data, path.size) + "/" + file;
        const auto at = f.find(name);
        // A missing file is -1, an empty one a read of 0 bytes; rows cover both.
        if (at == f.end())
            return -1;
        // No terminating zero is added, so the caller has to go by the count returned.
        const std::size_t n = std::min(size, at->second.size());
        std::memcpy(buf, at->second.data(), n);
        return long(n);
    };
    for (const auto &row : rows) {
        // A copy, because the context is a pointer to non-const and the row is const.
        files f = row.files;
        EXPECT_EQ(cgroup_cpus({row.groups.data(), row.groups.size()}, read, &f), row.cpus) << row.what;
    }
}
