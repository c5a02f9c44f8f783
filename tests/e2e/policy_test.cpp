// How many workers a run starts, read from the fault library's record of
// thread starts: none for small runs, as many as the CPUs it may use on
// fast storage, up to 64 once storage proves slow, never more than the
// files left; and what the counts of CPUs and descriptors are taken from.
// Every run with workers has one thread more, which starts them.
#include "control.h"
#include "files.h"
#include "fixture.h"
#include "pool_limits.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

const std::string report = "POLICY.DAT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                           "     restored volume(s) => 2\n"
                           " non restored volume(s) => 1, 3\n";

class Policy : public ::testing::Test {
protected:
    void SetUp() override {
        block_fields f;
        f.fname = name83("POLICY.DAT");
        f.fsize = f.id_block_offset = 2000;
        f.bcnt = 1000;
        f.restored = {2};
        ASSERT_TRUE(write_file(path("a.part"), 2000, make_block(f)));
    }

    std::string path(const std::string &name) const { return scratch_.path(name); }

    // Runs the tool on n copies of a.part under these rules and options;
    // the output must be the full report for each.
    result run_files(std::size_t n, const faults &f, run_options o = {}) {
        const std::vector<std::string> args(n, path("a.part"));
        o.env = f.env(record_);
        std::remove(record_.c_str());
        result r = run(dispvop_bin, args, o);
        std::string expected;
        for (const std::string &a : args)
            expected += a + ": " + report;
        EXPECT_TRUE(r.out == expected) << n << " files: output differs";
        EXPECT_EQ(r.status, 0);
        return r;
    }

    std::vector<call> record() const { return read_record(record_); }

    long threads_started() const {
        const std::vector<call> rec = record();
        return std::count_if(rec.begin(), rec.end(), [](const call &c) { return c.name == "thread_start"; });
    }

    scratch_dir scratch_{"dispvop-policy"};
    const std::string record_ = path("record");
};

} // namespace

// Up to serial_files files are examined one at a time, whatever the CPUs:
// the first file is opened before any thread starts (a file that proves
// slow on a busy machine may start them later). More, and a thread is made
// before any file is opened, unless one CPU is given.
TEST_F(Policy, WorkersOnlyForLargerRuns) {
    constexpr std::size_t serial = dispvop::pool_limits::serial_files;
    const struct {
        std::size_t files;
        bool workers;
    } rows[] = {{1, false}, {2, false}, {serial, false}, {serial + 1, true}, {1000, true}};
    for (const auto &row : rows) {
        run_files(row.files, faults());
        const std::vector<call> rec = record();
        // A new thread's own line comes before anything it does; its
        // maker's pthread_create line only once that call returns, which
        // may come after the thread has made workers and they have opened
        // files.
        const auto first = std::find_if(rec.begin(), rec.end(), [&](const call &c) {
            return c.name == "thread_start" || c.name == "pthread_create" ||
                   (c.name == "open" && c.path() == path("a.part"));
        });
        ASSERT_NE(first, rec.end()) << row.files << " files";
        EXPECT_EQ(first->name != "open", row.workers && cpus_given() > 1) << row.files << " files";
    }
}

// Fast storage: one worker for each CPU the run may use but the writer's
// own on many, and for each files_per_worker files, no more, even with a
// slow file among them; on one CPU none, since a worker could only take
// turns with the writer.
// Slow storage (every read delayed), found by the workers themselves, or
// by the writer on one CPU: 64, and never more. A small run whose first
// file proves slow: workers for the files left, never more than those (the
// writer takes files itself while they start). A machine larger than this
// one, as sched_getaffinity tells it with no cgroup quota to cap it, and a
// run that would keep more than 64 workers busy: more workers than the two
// CPUs given, and no more than the pool holds, 64 (how many of them are
// made before the last file is claimed is the machine's).
TEST_F(Policy, WorkersFollowCPUsAndStorage) {
    if (under_qemu())
        GTEST_SKIP() << "an emulated file can take as long as one on slow storage";
    const auto first_cpus = [](unsigned n) {
        std::vector<int> v(n);
        std::iota(v.begin(), v.end(), 0);
        return v;
    };
    const long own = dispvop::pool_limits::writer_cpu_from;
    // Files enough for more workers than the pool holds.
    const std::size_t beyond = (dispvop::pool_limits::max_workers + 8) * dispvop::pool_limits::files_per_worker;
    const struct {
        const char *what;
        std::vector<int> cpus;
        std::size_t files;
        const char *rule;
        long least, most; // workers
    } rows[] = {
        // No worker is made for want of files left: where a row wants
        // many, its files outlast making them all, even under a sanitizer
        // on a busy machine.
        {"fast, 1 CPU", {0}, 1000, "", 0, 0},
        {"fast, 2 CPUs", {0, 1}, 1000, "", 2, 2},
        // The writer keeps a CPU of its own from writer_cpu_from CPUs on.
        {"fast, a CPU short of the writer's own", first_cpus(own - 1), 10000, "", own - 1, own - 1},
        {"fast, the writer with a CPU of its own", first_cpus(own), 10000, "", own - 1, own - 1},
        // No more workers than the run keeps busy, whatever the CPUs.
        {"fast, a short pooled run", {}, pooled_files, "", 1,
         long((pooled_files + dispvop::pool_limits::files_per_worker - 1) / dispvop::pool_limits::files_per_worker)},
        {"slow, 1 CPU", {0}, 2000, "pread delay=20", 64, 64},
        {"slow, 2 CPUs", {0, 1}, 2000, "pread delay=20", 64, 64},
        {"small and slow", {0}, 50, "pread delay=5", 1, 49},
        // One slow file is no slow storage, even the first: a worker merely
        // preempted on a busy machine takes as long.
        {"one slow file, 1 CPU", {0}, 1000, "pread nth=500 delay=5", 0, 0},
        {"one slow file, 2 CPUs", {0, 1}, 1000, "pread nth=500 delay=5", 2, 2},
        {"first file slow, 1 CPU", {0}, 1000, "pread nth=1 delay=5", 0, 0},
        // Nor are two, though they are a large enough share of the files
        // examined. On two CPUs files enough are left once they are done
        // for more workers to be made.
        {"first two files slow, 1 CPU", {0}, 1000, "pread first=2 delay=5", 0, 0},
        {"first two files slow, 2 CPUs", {0, 1}, 4000, "pread first=2 delay=2", 2, 2},
        {"100 CPUs", {0, 1}, beyond, "sched_getaffinity cpus=100\nopen path=/proc/self/cgroup errno=EACCES", 3, 64},
        {"1,024 CPUs", {0, 1}, beyond, "sched_getaffinity cpus=1024\nopen path=/proc/self/cgroup errno=EACCES", 3,
         64},
    };
    for (const auto &row : rows) {
        if (long(sysconf(_SC_NPROCESSORS_ONLN)) < long(row.cpus.size()) || (row.cpus.empty() && cpus_given() < 2))
            continue;
        faults f;
        if (*row.rule != '\0')
            f.rule(row.rule);
        run_options o;
        o.cpus = row.cpus;
        // On a machine busy with other work, workers held off their CPUs
        // make fast files look slow, and may call for workers for slow
        // storage: a row gets three tries to stay within its bounds.
        // Threads: the workers and the one that starts them.
        const auto threads = [](long workers) { return workers == 0 ? 0 : workers + 1; };
        long made = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            run_files(row.files, f, o);
            made = threads_started();
            if (made >= threads(row.least) && made <= threads(row.most))
                break;
        }
        EXPECT_GE(made, threads(row.least)) << row.what;
        EXPECT_LE(made, threads(row.most)) << row.what;
    }
}

// The look for a free descriptor takes none while it looks: with just one
// free, that one is the run's, and workers start.
TEST_F(Policy, OneFreeDescriptorStartsWorkers) {
    if (cpus_given() < 2)
        GTEST_SKIP() << one_cpu_given;
    // The child has 0 to 2, whatever the test runner left open without
    // close-on-exec, and the fault library's record at the lowest number
    // it lacks: the limit leaves it one more.
    int hole = 3;
    for (int flags; (flags = fcntl(hole, F_GETFD)) >= 0 && (flags & FD_CLOEXEC) == 0;)
        ++hole;
    run_options o;
    o.max_files = hole + 2;
    run_files(pooled_files, faults(), o);
    EXPECT_GE(threads_started(), 1);
}

// The CPU quota is read from the cgroup's own files, below the mount of
// the cgroup file system.
TEST_F(Policy, QuotaReadBelowTheCgroupMount) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line, cpu_group;
    while (std::getline(groups, line)) {
        const std::size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
        if (controllers.empty() || ("," + controllers + ",").find(",cpu,") != std::string::npos)
            cpu_group = line;
    }
    if (cpu_group.empty())
        GTEST_SKIP() << "no cgroup with the cpu controller";
    run_files(pooled_files, faults());
    const std::vector<call> rec = record();
    const bool read_quota = std::any_of(rec.begin(), rec.end(), [](const call &c) {
        return c.name == "open" && c.path().rfind("/sys/fs/cgroup/", 0) == 0 &&
               (c.path().find("/cpu.max") != std::string::npos ||
                c.path().find("/cpu.cfs_quota_us") != std::string::npos);
    });
    EXPECT_TRUE(read_quota) << "no quota file below /sys/fs/cgroup/ was opened for " << cpu_group;
}

// A small run whose reports fill a block before a file proves slow has
// begun its output, and starts workers for the files left all the same:
// no worker holds a copy of standard output, and what the close of the
// starter's copy reports is the writer's to report (the write-back test of
// the limits). Long names make the block; the file after the slow one is
// held until workers have been made.
TEST_F(Policy, WorkersOnceOutputHasBegun) {
    if (under_qemu())
        GTEST_SKIP() << "an emulated file can take as long as one on slow storage: workers would start sooner";
    std::string dir = scratch_.dir().string();
    while (dir.size() < 1500) {
        dir += "/" + std::string(200, 'd');
        fs::create_directory(dir);
    }
    const std::string name = dir + "/a.part";
    fs::copy_file(path("a.part"), name);
    std::vector<std::string> args(60, name);
    std::string expected;
    for (const std::string &a : args)
        expected += a + ": " + report;
    ASSERT_GT(expected.size() / args.size() * 50, std::size_t(64 * 1024));
    // The 56th file is slow, after a block has been written.
    args[55] = path("a.part");
    fs::copy_file(path("a.part"), path("held.part"));
    args[56] = path("held.part");
    expected.clear();
    for (const std::string &a : args)
        expected += a + ": " + report;
    // On a busy machine an earlier file may take as long as the slow one
    // and start the workers sooner: then the run is tried again.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 5)
            GTEST_SKIP() << "the machine is too busy: an earlier file was as slow in every try";
        gate held(path("gate"));
        run_options o;
        o.env = faults()
                    .rule("pread path=" + args[55] + " delay=5")
                    .rule("open path=" + args[56] + " hold=" + held.path())
                    .env(record_);
        std::remove(record_.c_str());
        child c(dispvop_bin, args, o);
        ASSERT_TRUE(held.reached(c));
        const auto made = [this] {
            const std::vector<call> rec = record();
            return std::count_if(rec.begin(), rec.end(), [](const call &k) { return k.name == "pthread_create"; });
        };
        while (made() < 2 && c.running() && c.seconds_left() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(made(), 2) << "no worker was made while a file was held";
        held.release();
        const result r = c.wait();
        EXPECT_TRUE(r.out == expected) << "output differs";
        EXPECT_EQ(r.status, 0);
        const std::vector<call> rec = record();
        const auto first_write = std::find_if(rec.begin(), rec.end(), [](const call &c) { return c.name == "write"; });
        const auto slow_open = std::find_if(rec.begin(), rec.end(), [&](const call &c) {
            return c.name == "open" && c.path() == args[55];
        });
        const auto first_thread =
            std::find_if(rec.begin(), rec.end(), [](const call &c) { return c.name == "pthread_create"; });
        if (first_thread < slow_open || slow_open < first_write)
            continue;
        EXPECT_LE(threads_started(), 1 + long(args.size() - 56)) << "more workers than files left";
        break;
    }
}

// The stall rule: on two CPUs both workers are held in files that the
// writer waits for (the first two opens of a name that fills more than a
// run in a row, so that the second worker reaches it too, each held by a
// gate of its own). The writer, having waited long, asks for workers for
// slow storage, and the thread that starts workers makes them while the
// files are still held; they go on with the files after them. The writer
// makes that thread and no other, before it has written anything; every
// worker is that thread's. The first file is held until the workers are
// there, so that the writer does not take the held files itself.
TEST_F(Policy, WriterThatWaitsLongAsksForWorkers) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU online";
    const std::vector<std::string> args(3000, path("a.part"));
    std::vector<std::string> names = args;
    names[0] = path("first.part");
    for (std::size_t i = 1000; i < 1000 + 2 * dispvop::pool_limits::max_run_few; ++i)
        names[i] = path("held.part");
    for (const char *copy : {"first.part", "held.part"})
        fs::copy_file(path("a.part"), path(copy));
    gate first(path("first")), held(path("held")), also_held(path("also"));
    run_options o;
    o.cpus = {0, 1};
    o.timeout = 30;
    o.env = faults()
                .rule("open path=" + names[0] + " hold=" + first.path())
                .rule("open path=" + names[1000] + " nth=1 hold=" + held.path())
                .rule("open path=" + names[1000] + " nth=2 hold=" + also_held.path())
                .env(record_);
    std::remove(record_.c_str());
    child c(dispvop_bin, names, o);
    ASSERT_TRUE(first.reached(c));
    while (threads_started() < 3 && c.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.release();
    ASSERT_TRUE(held.reached(c));
    ASSERT_TRUE(also_held.reached(c));
    // Workers for slow storage, made while the files are held.
    while (threads_started() < 4 && c.running() && c.seconds_left() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long made_while_held = threads_started();
    held.release();
    also_held.release();
    const result r = c.wait();
    std::string expected;
    for (const std::string &n : names)
        expected += n + ": " + report;
    EXPECT_TRUE(r.out == expected) << "output differs";
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(made_while_held, 4) << "no worker was asked for while the writer waited";

    const std::vector<call> rec = record();
    const auto first_write = std::find_if(rec.begin(), rec.end(), [](const call &k) {
        return k.name == "write" && k.args.at(0) == "1";
    });
    std::map<long, long> made_by;
    long writer = first_write == rec.end() ? -1 : first_write->tid, starter = -1;
    for (auto k = rec.begin(); k != rec.end(); ++k) {
        if (k->name != "thread_start")
            continue;
        const long creator = std::stol(k->args.at(0));
        ++made_by[creator];
        if (creator == writer) {
            starter = k->tid;
            EXPECT_LT(k, first_write) << "the writer made a thread after it had written";
        }
    }
    EXPECT_EQ(made_by[writer], 1) << "threads the writer made";
    EXPECT_EQ(made_by[starter], long(threads_started()) - 1) << "workers not made by the starter";
    EXPECT_LE(threads_started(), long(dispvop::pool_limits::max_workers) + 1);
}
