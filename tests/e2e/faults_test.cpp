// The built dispvop with its system calls failed, shortened, interrupted or
// held back by the fault library, and its calls recorded: every outcome of
// file access and of output is reached, and what the tool does in each is
// checked from outside. Files are chosen by path and output writes by
// count, so the checks hold in whatever order and from whatever thread the
// tool examines its files.
#include "control.h"
#include "files.h"
#include "fixture.h"
#include "pool_limits.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

const std::string report = "FAULT.DAT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                           "     restored volume(s) => 2\n"
                           " non restored volume(s) => 1, 3\n";

// The files after a failed write the reordering window of a concurrent
// tool may already have opened; a serial tool opens none.
constexpr long window = long(dispvop::pool_limits::window);

// Files enough for several 64 KiB blocks of output.
constexpr int many = 2000;

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        block_fields f;
        f.fname = name83("FAULT.DAT");
        f.fsize = f.id_block_offset = 2000;
        f.bcnt = 1000;
        f.restored = {2};
        for (const char *name : {"a.part", "b.part"})
            ASSERT_TRUE(write_file(path(name), 2000, make_block(f)));
        a_ = path("a.part");
        b_ = path("b.part");
    }

    std::string path(const std::string &name) const { return scratch_.path(name); }

    // Runs the tool under the fault library with these rules, recording.
    result run_with(const faults &f, const std::vector<std::string> &args, run_options o = {}) {
        o.env = f.env(record_);
        std::remove(record_.c_str());
        return run(dispvop_bin, args, o);
    }

    std::vector<call> record() const { return read_record(record_); }

    scratch_dir scratch_{"dispvop-faults"};
    std::string a_, b_;
    const std::string record_ = path("record");
};

// The writes the tool made on standard output, in record order.
std::vector<call> stdout_writes(const std::vector<call> &record) {
    std::vector<call> w;
    for (const call &c : record)
        if (c.name == "write" && c.args.at(0) == "1")
            w.push_back(c);
    return w;
}

} // namespace

// Each failure is applied to a_ only: examined on its own before b_, and
// among a run long enough for workers, which examine it. Either way a_
// gets the message in its place and the run goes on.
TEST_F(Faults, FileAccessFailures) {
    const struct {
        const char *rule; // applied to a_ only
        std::string outcome;
        int status;
    } rows[] = {
        // Each read returns 100 bytes: the block comes in three pieces.
        {"pread short=100", report, 0},
        {"pread first=3 errno=EINTR", report, 0},
        {"pread errno=EIO", "file read error.\n", 2},
        {"pread errno=ESPIPE", "seek error.\n", 2},
        {"pread zero", "file read error.\n", 2},
        {"fstat errno=EIO", "file read error.\n", 2},
        {"fstat errno=EOVERFLOW", "file read error.\n", 2},
        {"close errno=EIO", report + " file close error !\n", 2},
        {"open errno=EMFILE", "open error.\n", 2},
        {"open errno=EACCES", "open error.\n", 2},
        {"open errno=ELOOP", "open error.\n", 2},
    };
    std::vector<std::string> among_many(pooled_files, b_);
    among_many[among_many.size() / 2] = a_;
    for (const std::vector<std::string> &args : {std::vector<std::string>{a_, b_}, among_many}) {
        for (const auto &row : rows) {
            std::string rule = row.rule;
            rule.insert(rule.find(' '), " path=" + a_);
            std::string expected;
            for (const std::string &a : args)
                expected += a + ": " + (a == a_ ? row.outcome : report);
            const std::string what = rule + " (" + std::to_string(args.size()) + " files)";
            const result r = run_with(faults().rule(rule), args);
            EXPECT_TRUE(r.out == expected) << what << ": output differs";
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.status, row.status) << what;
            EXPECT_FALSE(r.timed_out) << what;
        }
    }
}

TEST_F(Faults, InterruptedAndShortWritesLoseNothing) {
    const std::vector<std::string> args(many, a_);
    std::string expected;
    for (int i = 0; i < many; ++i)
        expected += a_ + ": " + report;
    ASSERT_TRUE(run_with(faults(), args).out == expected);
    const std::size_t writes = stdout_writes(record()).size();
    ASSERT_GE(writes, 3u);

    // Each write in turn interrupted, cut short, or refused for now as a
    // full non-blocking pipe refuses; one past the last is a retry's.
    std::vector<std::string> rules;
    for (std::size_t k = 1; k <= writes + 1; ++k)
        for (const char *action : {"errno=EINTR", "short=1000", "errno=EAGAIN"})
            rules.push_back("write fd=1 nth=" + std::to_string(k) + " " + action);
    rules.push_back("write fd=1 short=4093");
    // The wait for room interrupted as well.
    rules.push_back("write fd=1 nth=2 errno=EAGAIN\npoll fd=1 first=2 errno=EINTR");
    for (const std::string &rule : rules) {
        const result r = run_with(faults().rule(rule), args);
        EXPECT_TRUE(r.out == expected) << rule << ": " << r.out.size() << " bytes, not " << expected.size();
        EXPECT_EQ(r.err, "") << rule;
        EXPECT_EQ(r.status, 0) << rule;
    }
}

TEST_F(Faults, FailedWriteEndsTheRun) {
    // More than a window's worth of files left after the failed write.
    const std::vector<std::string> args(3 * window, a_);
    std::string expected;
    for (const std::string &a : args)
        expected += a + ": " + report;
    const struct {
        const char *rule;
        const char *err;
        bool all_written; // the failure comes after the last write
    } rows[] = {
        {"write fd=1 from=2 errno=EIO", "dispvop: write error: Input/output error\n", false},
        {"write fd=1 from=2 errno=ENOSPC", "dispvop: write error: No space left on device\n", false},
        // A write that takes nothing: an error, not a reason to try again.
        {"write fd=1 from=2 zero", "dispvop: write error: Input/output error\n", false},
        // The wait for room in a full pipe fails.
        {"write fd=1 nth=2 errno=EAGAIN\npoll fd=1 errno=ENOMEM", "dispvop: write error: Cannot allocate memory\n",
         false},
        {"close fd=1 errno=EIO", "dispvop: write error: Input/output error\n", true},
    };
    for (const auto &row : rows) {
        const result r = run_with(faults().rule(row.rule), args);
        EXPECT_EQ(r.err, row.err) << row.rule;
        EXPECT_EQ(r.status, 2) << row.rule;
        // A tool that loops on its output leaves a record too long to read.
        ASSERT_FALSE(r.timed_out) << row.rule;
        if (row.all_written) {
            EXPECT_TRUE(r.out == expected) << row.rule;
            continue;
        }
        // What the first write took, and no more.
        const std::vector<call> rec = record();
        const std::vector<call> writes = stdout_writes(rec);
        ASSERT_GE(writes.size(), 2u) << row.rule;
        EXPECT_EQ(long(r.out.size()), writes[0].result) << row.rule;
        EXPECT_EQ(expected.compare(0, r.out.size(), r.out), 0) << row.rule;
        // The run stops: hardly a file is opened once the write has failed.
        const auto failed = std::find_if(rec.begin(), rec.end(), [](const call &c) {
            return c.name == "write" && c.args.at(0) == "1" && c.result <= 0;
        });
        ASSERT_NE(failed, rec.end()) << row.rule;
        const long later = std::count_if(failed, rec.end(), [](const call &c) { return c.name == "open"; });
        EXPECT_LE(later, window) << row.rule;
    }
}

// The write that fails is held until the pool has settled, then fails:
// not one more file is opened, by a worker or by the writer, between runs
// or within one. Workers run ahead as far as the window lets many of them;
// two, with long reports, as far as their rings let them, and wait for
// room within a run; on one CPU, where files that prove slow start them,
// so do the 64 workers for slow storage, whose rings are small. Names that
// are symbolic links leave every file of a run to the writer, which
// examines them at their turn, and whose write fails within such a run.
TEST_F(Faults, NothingOpenedAfterAFailedWrite) {
    const block_fields w = widest();
    const std::string wide = path("wide.part"), link = path("link"), longer = path("a-longer-link");
    ASSERT_TRUE(write_file(wide, 1992, make_block(w)));
    for (const std::string &l : {link, longer})
        ASSERT_EQ(symlink(a_.c_str(), l.c_str()), 0);
    const struct {
        const char *what;
        std::vector<int> cpus; // empty: all given
        std::string name;
        const char *rule;
    } rows[] = {
        {"workers held by the window", {}, a_, ""},
        {"2 workers held by their rings", {0, 1}, wide, ""},
        {"1 CPU, slow files, workers held by their rings", {0}, wide, "pread delay=2"},
        // Names of two lengths, nine bytes apart: two blocks then hold some
        // fifty entries fewer, about half as many as a run of two workers
        // holds, so that the write fails within a run for one of them at
        // least, wherever the runs the workers claimed begin.
        {"runs left to the writer", {0, 1}, link, ""},
        {"runs left to the writer, longer names", {0, 1}, longer, ""},
    };
    for (const auto &row : rows) {
        // All CPUs, when they are one, start no worker.
        if ((row.cpus.size() > 1 && sysconf(_SC_NPROCESSORS_ONLN) < 2) || (row.cpus.empty() && cpus_given() < 2))
            continue;
        const std::string what = row.what;
        const std::vector<std::string> args(3 * window, row.name);
        gate g(path("gate"));
        faults f;
        f.rule("write fd=1 nth=2 hold=" + g.path() + " errno=EIO");
        if (*row.rule != '\0')
            f.rule(row.rule);
        run_options o;
        o.cpus = row.cpus;
        o.env = f.env(record_);
        std::remove(record_.c_str());
        child c(dispvop_bin, args, o);
        ASSERT_TRUE(g.reached(c)) << what;
        const auto opens = [this] {
            const std::vector<call> rec = record();
            return std::count_if(rec.begin(), rec.end(), [](const call &k) { return k.name == "open"; });
        };
        // Settled: no open for a while.
        for (long last = -1, now = opens(), same = 0; same < 4 && c.running(); now = opens()) {
            same = now == last ? same + 1 : 0;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        g.release();
        const result r = c.wait();
        EXPECT_EQ(r.err, "dispvop: write error: Input/output error\n") << what;
        EXPECT_EQ(r.status, 2) << what;
        const std::vector<call> rec = record();
        const auto failed = std::find_if(rec.begin(), rec.end(), [](const call &k) {
            return k.name == "write" && k.args.at(0) == "1" && k.result < 0;
        });
        ASSERT_NE(failed, rec.end()) << what;
        EXPECT_EQ(std::count_if(failed, rec.end(), [](const call &k) { return k.name == "open"; }), 0) << what;
        const long threads = std::count_if(rec.begin(), failed, [](const call &k) { return k.name == "thread_start"; });
        EXPECT_GE(threads, 2) << what << ": no worker ran";
    }
}

// A pipe's reader starts only once the tool has filled the pipe and is
// waiting for room; then everything arrives. The tool asks for a pipe of
// 1 MiB: more output than that.
TEST_F(Faults, NonBlockingOutputWaitsForTheReader) {
    std::vector<std::string> args;
    std::string expected;
    while (expected.size() <= 2 * 1024 * 1024) {
        args.push_back(a_);
        expected += a_ + ": " + report;
    }
    gate g(path("gate"));
    run_options o;
    o.nonblocking = true;
    o.env = faults().rule("poll fd=1 nth=1 hold=" + g.path()).env();
    child c(dispvop_bin, args, o);
    ASSERT_TRUE(g.reached(c)) << "the tool did not wait for room in the pipe";
    g.release();
    const result r = c.wait();
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes, not " << expected.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// More files than the window: the last is claimed only once the reports of
// the first many have been written, several blocks of them.
TEST_F(Faults, PipeOutputGoesInBlocks) {
    const std::vector<std::string> args(window + many, a_);
    const result r = run_with(faults(), args);
    ASSERT_EQ(r.status, 0);
    const std::vector<call> rec = record();
    const std::vector<call> writes = stdout_writes(rec);
    ASSERT_GE(writes.size(), 2u);
    for (std::size_t i = 0; i + 1 < writes.size(); ++i)
        EXPECT_GE(writes[i].result, 65536) << "write " << i + 1 << " of " << writes.size();
    // The first block goes out while files are still being examined.
    const auto first_write = std::find_if(rec.begin(), rec.end(), [](const call &c) {
        return c.name == "write" && c.args.at(0) == "1";
    });
    const auto last_open = std::find_if(rec.rbegin(), rec.rend(), [](const call &c) { return c.name == "open"; });
    ASSERT_NE(last_open, rec.rend());
    EXPECT_LT(first_write - rec.begin(), rec.rend() - last_open - 1);
}

// On a terminal a report is shown once it and every one before it are
// done: here while the next file is held back before it is even opened.
TEST_F(Faults, TerminalShowsEachReportWhenDone) {
    gate g(path("gate"));
    run_options o;
    o.out = stdout_to::terminal;
    o.env = faults().rule("open path=" + b_ + " hold=" + g.path()).env();
    child c(dispvop_bin, {a_, b_}, o);
    ASSERT_TRUE(g.reached(c));
    EXPECT_TRUE(c.read_until(a_ + ": " + report)) << "shown so far: " << c.out();
    g.release();
    const result r = c.wait();
    EXPECT_EQ(r.out, a_ + ": " + report + b_ + ": " + report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}
