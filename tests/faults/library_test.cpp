// The fault library on its own, preloaded into a probe that makes the
// wrapped calls in the order a test gives (see probe.cpp): how it follows
// descriptors into a thread's private table, delays a call, names the
// thread of each call in the record, and tells of CPUs and waits.
#include "control.h"
#include "files.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sched.h>
#include <sstream>

using namespace dispvop::test;

namespace {

const std::string probe_bin = PROBE_BIN;

class FaultLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string &f : {faulty_, plain_})
            std::ofstream(f) << "x";
    }

    std::string path(const std::string &name) const { return scratch_.path(name); }

    result probe(const faults &f, const std::vector<std::string> &steps) {
        run_options o;
        o.env = f.env(record_);
        std::remove(record_.c_str());
        return run(probe_bin, steps, o);
    }

    // Runs the probe's steps under one rule (none if empty), which must
    // print `out` and nothing else, and end well.
    void expect_probe(const char *rule, const std::vector<std::string> &steps, const std::string &out) {
        faults f;
        if (*rule != '\0')
            f.rule(rule);
        const result r = probe(f, steps);
        EXPECT_EQ(r.out, out) << rule;
        EXPECT_EQ(r.err, "") << rule;
        EXPECT_EQ(r.status, 0) << rule;
    }

    scratch_dir scratch_{"dispvop-faultlib"};
    const std::string record_ = path("record");
    // Every read of `faulty_` fails with EIO where the library knows the
    // descriptor's path; `plain_` is left alone.
    const std::string faulty_ = path("faulty"), plain_ = path("plain");
};

// The values of the probe's lines "NAME VALUE", in order.
std::vector<long> printed(const std::string &out, const std::string &name) {
    std::vector<long> values;
    std::istringstream lines(out);
    std::string word;
    long value;
    while (lines >> word >> value)
        if (word == name)
            values.push_back(value);
    return values;
}

} // namespace

// A rule that cannot be followed stops the run before the program starts,
// rather than letting a test pass untested.
TEST_F(FaultLibrary, RulesItCannotFollowStopTheRun) {
    for (const char *rule : {"open short=5", "close zero", "fstat delay=soon", "pread nth=0 errno=EIO",
                             "pread errno=ENOTANERROR", "reads errno=EIO", "pread path=/x", "pread hold=",
                             "open min=5 errno=EIO", "malloc short=5", "malloc min=big errno=ENOMEM",
                             "open cpus=5", "sched_getaffinity cpus=many", "futex zero"}) {
        const result r = probe(faults().rule(rule), {"open=" + plain_});
        EXPECT_EQ(r.status, 125) << rule;
        EXPECT_EQ(r.err, "dispvop faults: cannot use a rule of DISPVOP_FAULTS\n") << rule;
        EXPECT_EQ(r.out, "") << rule;
    }
}

// Descriptors 0 and 1 are the main thread's, from `faulty_` and `plain_`.
// A thread takes a private table, reads and closes in it; then the main
// thread reads again. A read of `faulty_` fails (-5) only where the library
// has followed the descriptor into the table the kernel uses; one that
// gets past the library reads the byte (1) or finds the descriptor closed
// (-9).
TEST_F(FaultLibrary, PrivateTablesFollowTheThread) {
    const struct {
        const char *rule;
        std::vector<std::string> in_thread;
        std::string thread_out, main_out;
    } rows[] = {
        // A table of its own with nothing in it: the main thread's stay.
        {"",
         {"close_range=0", "read=0", "read=1", "open=" + faulty_, "read=2"},
         "close_range 0\nread -9\nread -9\nopen 2\nread -5\n",
         "read -5\nread 1\n"},
        // A copy of what lies below 1000, closed in the copy only.
        {"",
         {"close_range=1000", "read=0", "read=1", "close=0", "read=0"},
         "close_range 0\nread -5\nread 1\nclose 0\nread -9\n",
         "read -5\nread 1\n"},
        {"",
         {"unshare", "read=0", "read=1", "close=0", "read=0"},
         "unshare 0\nread -5\nread 1\nclose 0\nread -9\n",
         "read -5\nread 1\n"},
        // Refused: nothing closed, the table still shared, so the close
        // is the main thread's too.
        {"close_range errno=ENOSYS",
         {"close_range=0", "read=0", "read=1", "close=0"},
         "close_range -38\nread -5\nread 1\nclose 0\n",
         "read -9\nread 1\n"},
        {"close_range errno=EPERM",
         {"close_range=0", "read=0", "read=1", "close=0"},
         "close_range -1\nread -5\nread 1\nclose 0\n",
         "read -9\nread 1\n"},
    };
    for (const auto &row : rows) {
        faults f;
        f.rule("pread path=" + faulty_ + " errno=EIO");
        if (*row.rule != '\0')
            f.rule(row.rule);
        std::vector<std::string> steps = {"open=" + faulty_, "open=" + plain_, "thread"};
        steps.insert(steps.end(), row.in_thread.begin(), row.in_thread.end());
        steps.insert(steps.end(), {"join", "read=0", "read=1"});
        const result r = probe(f, steps);
        EXPECT_EQ(r.out, "open 0\nopen 1\nthread 0\n" + row.thread_out + row.main_out) << row.in_thread[0];
        EXPECT_EQ(r.err, "") << row.in_thread[0];
        EXPECT_EQ(r.status, 0) << row.in_thread[0];
    }
}

// The delayed call is made, after the whole delay even when a signal
// breaks into it every millisecond; with errno=E it fails after the delay
// instead, a thread's creation included.
TEST_F(FaultLibrary, DelayHoldsTheCallBack) {
    constexpr long delay_ms = 300;
    const std::string delay = " delay=" + std::to_string(delay_ms);
    const struct {
        std::string rule;
        std::vector<std::string> steps;
        std::string out;
    } rows[] = {
        {"pread path=" + plain_ + delay, {"open=" + plain_, "read=0"}, "open 0\nread 1\n"},
        {"pread path=" + plain_ + delay + " errno=EIO", {"open=" + plain_, "read=0"}, "open 0\nread -5\n"},
        {"pthread_create errno=EAGAIN" + delay, {"thread", "join"}, "thread -11\n"},
    };
    for (const auto &row : rows) {
        for (const bool interrupted : {false, true}) {
            std::vector<std::string> steps = row.steps;
            if (interrupted)
                steps.insert(steps.begin(), "interrupt");
            const auto start = std::chrono::steady_clock::now();
            const result r = probe(faults().rule(row.rule), steps);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(r.out, std::string(interrupted ? "interrupt 0\n" : "") + row.out) << row.rule;
            EXPECT_EQ(r.status, 0) << row.rule;
            EXPECT_GE(took, std::chrono::milliseconds(delay_ms)) << row.rule << interrupted;
        }
    }
}

// Each call is recorded with the thread that made it; each thread made
// starts with a line naming it and its creator, however many come and go.
// A thread's lines are in its order; the threads' lines interleave as
// they come (pthread_create is recorded once it returns, perhaps after the
// new thread's first lines).
TEST_F(FaultLibrary, RecordNamesEachCallsThread) {
    constexpr int more_threads = 100;
    std::vector<std::string> steps = {"tid", "open=" + plain_, "thread", "tid", "read=0", "join", "read=0"};
    for (int i = 0; i < more_threads; ++i)
        steps.insert(steps.end(), {"thread", "join"});
    const result r = probe(faults(), steps);
    ASSERT_EQ(r.status, 0);
    const std::vector<long> tids = printed(r.out, "tid");
    ASSERT_EQ(tids.size(), 2u) << r.out;
    const long main = tids[0], worker = tids[1];
    ASSERT_NE(main, worker);

    // The main thread's and the worker's calls, each with its creator for
    // a thread start; and how many threads started, made by whom.
    std::vector<std::string> by_main, by_worker;
    long starts = 0, started_by_main = 0;
    for (const call &c : read_record(record_)) {
        if (c.name == "write")
            continue;
        if (c.name == "thread_start") {
            ++starts;
            started_by_main += c.args.at(0) == std::to_string(main);
        }
        if (c.tid == main)
            by_main.push_back(c.name);
        else if (c.tid == worker)
            by_worker.push_back(c.name + (c.name == "thread_start" ? " " + c.args.at(0) : ""));
    }
    by_main.resize(std::min<std::size_t>(by_main.size(), 3));
    EXPECT_EQ(by_main, (std::vector<std::string>{"open", "pthread_create", "pread"}));
    EXPECT_EQ(by_worker, (std::vector<std::string>{"thread_start " + std::to_string(main), "pread"}));
    EXPECT_EQ(starts, 1 + more_threads);
    EXPECT_EQ(started_by_main, starts);
}

// Allocations of at least min= bytes fail, by whichever function and in
// whichever thread they are made, and operator new throws; smaller ones
// are left alone. Counted among those of that size only: nth= and from=
// pick the second. Those a rule decides are recorded with their size.
TEST_F(FaultLibrary, AllocationsFail) {
    // A sanitizer's runtime makes the allocations of operator new itself,
    // out of the library's reach.
    const bool new_seen = !(DISPVOP_SANITIZE || DISPVOP_TSAN);
    const std::vector<std::string> every = {"malloc=2000",        "calloc=2000",   "realloc=2000",
                                            "aligned_alloc=2000", "memalign=2000", "posix_memalign=2000",
                                            "valloc=2000",        new_seen ? "new=2000" : "new=1",
                                            "malloc=999",         "new=999",       "thread",
                                            "malloc=2000",        "join"};
    const struct {
        const char *rule;
        std::vector<std::string> steps;
        std::string out;
    } rows[] = {
        {"", every,
         "malloc 0\ncalloc 0\nrealloc 0\naligned_alloc 0\nmemalign 0\nposix_memalign 0\nvalloc 0\nnew 0\n"
         "malloc 0\nnew 0\nthread 0\nmalloc 0\n"},
        {"malloc min=1000 errno=ENOMEM", every,
         "malloc -12\ncalloc -12\nrealloc -12\naligned_alloc -12\nmemalign -12\nposix_memalign -12\n"
         "valloc -12\nnew " + std::string(new_seen ? "-12" : "0") + "\nmalloc 0\nnew 0\nthread 0\nmalloc -12\n"},
        {"malloc min=1000 nth=2 errno=ENOMEM", {"malloc=2000", "malloc=999", "malloc=1000", "malloc=5000"},
         "malloc 0\nmalloc 0\nmalloc -12\nmalloc 0\n"},
        {"malloc min=1000 from=2 errno=ENOMEM", {"malloc=2000", "malloc=999", "malloc=1000", "malloc=5000"},
         "malloc 0\nmalloc 0\nmalloc -12\nmalloc -12\n"},
        {"malloc min=1000 nth=2 errno=ENOMEM\nmalloc min=1000 delay=0",
         {"malloc=2000", "malloc=999", "malloc=1000", "malloc=5000"}, "malloc 0\nmalloc 0\nmalloc -12\nmalloc 0\n"},
    };
    for (const auto &row : rows)
        expect_probe(row.rule, row.steps, row.out);
    // The last row's record: the three it decided, failed or not, and
    // nothing smaller; then perhaps the buffer of the probe's output.
    std::vector<std::string> recorded;
    for (const call &c : read_record(record_))
        if (c.name == "malloc")
            recorded.push_back(std::to_string(c.result) + " " + c.args.at(0));
    recorded.resize(std::min<std::size_t>(recorded.size(), 3));
    EXPECT_EQ(recorded, (std::vector<std::string>{"0 2000", "-12 1000", "0 5000"}));
}

// sched_getaffinity tells of a machine of N CPUs where the caller's mask
// holds N, and fails with EINVAL where it holds fewer, as the kernel does;
// nth= picks the call, the first here reports the probe's own CPUs. A wait
// through syscall(SYS_futex, ...) is made and recorded with its time limit
// and what it came to, expired or not; rules apply to it; every other
// system call made through syscall() is passed on as it is. mmap, munmap
// and mprotect take rules as the other calls do.
TEST_F(FaultLibrary, CpusWaitsAndUnmaps) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    const std::string own_cpus = std::to_string(CPU_COUNT(&own));
    const struct {
        const char *rule;
        std::vector<std::string> steps;
        std::string out;
        std::vector<std::string> recorded; // "CALL RESULT ARGS..." of these calls
    } rows[] = {
        {"sched_getaffinity cpus=100",
         {"cpus=128", "cpus=8", "cpus=16"},
         "cpus 100\ncpus -22\ncpus 100\n",
         {"sched_getaffinity 0 128 100", "sched_getaffinity -22 8 0", "sched_getaffinity 0 16 100"}},
        {"sched_getaffinity cpus=1024", {"cpus=128", "cpus=256", "cpus=64"}, "cpus 1024\ncpus 1024\ncpus -22\n", {}},
        {"sched_getaffinity nth=2 cpus=3", {"cpus=128", "cpus=128"}, "cpus " + own_cpus + "\ncpus 3\n", {}},
        {"",
         {"pid", "futex=1", "stale", "munmap"},
         "pid 0\nfutex -110\nstale -11\nmunmap 0\n",
         {"futex -110 1000", "futex -11 -1", "mmap 0 4096", "munmap 0 4096"}},
        // Were the wait made, the probe would take a minute.
        {"futex errno=EINTR", {"futex=60000"}, "futex -4\n", {"futex -4 60000000"}},
        {"munmap errno=EINVAL", {"munmap"}, "munmap -22\n", {"mmap 0 4096", "munmap -22 4096"}},
        {"mprotect errno=ENOMEM", {"mprotect", "mprotect"}, "mprotect -12\nmprotect -12\n",
         {"mmap 0 4096", "mprotect -12 4096", "mmap 0 4096", "mprotect -12 4096"}},
        {"mmap nth=2 errno=ENOMEM", {"mmap", "mmap", "mmap"}, "mmap 0\nmmap -12\nmmap 0\n",
         {"mmap 0 4096", "mmap -12 4096", "mmap 0 4096"}},
    };
    for (const auto &row : rows) {
        expect_probe(row.rule, row.steps, row.out);
        if (row.recorded.empty())
            continue;
        std::vector<std::string> recorded;
        for (const call &c : read_record(record_)) {
            if (c.name != "sched_getaffinity" && c.name != "futex" && c.name != "mmap" && c.name != "munmap" &&
                c.name != "mprotect")
                continue;
            std::string line = c.name + " " + std::to_string(c.result);
            for (const std::string &a : c.args)
                line += " " + a;
            recorded.push_back(line);
        }
        EXPECT_EQ(recorded, row.recorded) << row.rule;
    }
}
