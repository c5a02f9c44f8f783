// Runs long enough for the tool to examine files on several workers, with
// the fault library refusing threads or private descriptor tables, holding
// a file back so that the reordering window fills, and showing reports on a
// terminal: the output is always what one file at a time gives.
#include "control.h"
#include "files.h"
#include "fixture.h"
#include "output.h"
#include "pool_limits.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/kcmp.h>
#include <map>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

// Reports finished ahead of the one the writer waits for are kept for at
// most this many files.
constexpr std::size_t window = dispvop::pool_limits::window;

const std::string report = "PARALLEL.DAT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                           "     restored volume(s) => 2\n"
                           " non restored volume(s) => 1, 3\n";

class Parallel : public ::testing::Test {
protected:
    void SetUp() override {
        block_fields f;
        f.fname = name83("PARALLEL.DAT");
        f.fsize = f.id_block_offset = 2000;
        f.bcnt = 1000;
        f.restored = {2};
        for (const char *name : {"a.part", "b.part", "c.part"})
            ASSERT_TRUE(write_file(path(name), 2000, make_block(f)));
        ASSERT_TRUE(write_bytes(path("junk"), std::string(700, 'j').data(), 700));
        fs::create_directory(path("dir"));
        // The longest lists: 250 volumes, every other one restored.
        ASSERT_TRUE(write_file(path("wide.part"), 1992, make_block(widest())));
    }

    // What the tool writes for this one name on its own: one file at a
    // time.
    std::string alone(const std::string &name, stdout_to out = stdout_to::capture) {
        run_options o;
        o.out = out;
        const result r = run(dispvop_bin, {name}, o);
        EXPECT_EQ(r.err, "") << name;
        return r.out;
    }

    std::string path(const std::string &name) const { return scratch_.path(name); }

    // n names cycling through every outcome, and what the tool prints for
    // them; `status` is 2 since some fail.
    void mixed(std::size_t n, std::vector<std::string> &args, std::string &expected) const {
        const std::pair<std::string, std::string> kinds[] = {
            {path("a.part"), report},
            {path("missing"), "open error.\n"},
            {path("junk"), not_vop},
            {path("dir"), "file read error.\n"},
            {path("b.part"), report},
        };
        for (std::size_t i = 0; i < n; ++i) {
            const auto &k = kinds[i % std::size(kinds)];
            args.push_back(k.first);
            expected += k.first + ": " + k.second;
        }
    }

    result run_with(const faults &f, const std::vector<std::string> &args, run_options o = {}) {
        o.env = f.env(record_);
        std::remove(record_.c_str());
        return run(dispvop_bin, args, o);
    }

    scratch_dir scratch_{"dispvop-parallel"};
    const std::string record_ = path("record");
};

// The threads the child has now.
std::size_t threads_of(const child &c) {
    const std::string dir = "/proc/" + std::to_string(c.pid()) + "/task";
    std::error_code ec;
    return std::size_t(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

long count_calls(const std::vector<call> &record, const std::string &name, bool ok) {
    return std::count_if(record.begin(), record.end(),
                         [&](const call &c) { return c.name == name && (c.result >= 0) == ok; });
}

} // namespace

// Threads refused, all, all but the one that starts workers, or after
// the first worker; private descriptor tables refused to every thread, to
// every worker, or to every worker but the first; the workers' memory
// refused, all of it or the first mapping of it: the same output, with at
// most the threads that could be made, and every file opened once by
// whichever thread examined it. A name that a worker could not open is
// opened once more, by the writer, as one file at a time would open it.
// With nothing refused, workers examine every
// other file once the first of them runs, the last ones too: the one that
// ends early leaves them to the others. Under an emulator, which lacks
// openat2, a worker's open made while the writer held a file of its own is
// left to the writer too, which opens the name again (see
// Limits.NamesThroughTheWritersDirectory).
// Where no worker examines a file, the writer takes every file itself as
// soon as it is told that none will: none of its waits lasts the stall
// rule's stall_ns, which only a worker holding a file could make it wait.
// Each refusal comes once the writer waits, and the memory mapped for the
// refused thread is slow to be unmapped: a wake-up that comes before the
// refusal is known leaves the writer waiting.
TEST_F(Parallel, FallbacksGiveTheSameOutput) {
    if (cpus_given() < 2)
        GTEST_SKIP() << one_cpu_given;
    std::vector<std::string> args;
    std::string expected;
    mixed(1500, args, expected);
    const struct {
        std::string rule;
        long threads;   // made at most (-1: any number)
        long examining; // threads other than the writer that open files (-1: any)
    } rows[] = {
        {"", -1, -1},
        {"pthread_create errno=EAGAIN", 0, 0},
        {"pthread_create from=2 delay=5 errno=EAGAIN\nmunmap nth=1 delay=30", 1, 0},
        {"pthread_create from=3 errno=EAGAIN", 2, 1},
        {"unshare errno=EPERM", -1, -1},
        {"close_range errno=EPERM\nunshare delay=5 errno=EPERM", 1, 0},
        // The starter's two calls, then the first worker's: the others
        // have no table of their own, and examine nothing.
        {"close_range from=4 errno=EPERM\nunshare errno=EPERM", -1, 1},
        {"close_range from=3 delay=5 errno=EPERM\nunshare errno=EPERM", -1, 0},
        // Memory for half the workers' stacks and rings; for none; no guard
        // page for the first worker's stack.
        {"mmap nth=1 errno=ENOMEM", -1, -1},
        {"mmap delay=5 errno=ENOMEM", 1, 0},
        {"mprotect nth=1 delay=5 errno=ENOMEM", 1, 0},
        {"open path=/proc/self/cgroup errno=EACCES", -1, -1},
        {"open path=/proc/thread-self/fd errno=EACCES", -1, -1},
    };
    for (const auto &row : rows) {
        faults f;
        if (!row.rule.empty())
            f.rule(row.rule);
        const result r = run_with(f, args);
        EXPECT_TRUE(r.out == expected) << row.rule << ": output differs";
        EXPECT_EQ(r.err, "") << row.rule;
        EXPECT_EQ(r.status, 2) << row.rule;
        const std::vector<call> rec = read_record(record_);
        const long made = count_calls(rec, "pthread_create", true);
        if (row.threads >= 0)
            EXPECT_EQ(made, row.threads) << row.rule;
        else
            EXPECT_GE(made, 2) << row.rule << ": no worker started";
        // The writer is the thread that writes standard output.
        const auto write = std::find_if(rec.begin(), rec.end(), [](const call &c) {
            return c.name == "write" && c.args.at(0) == "1";
        });
        ASSERT_NE(write, rec.end()) << row.rule;
        const long writer = write->tid;
        std::map<std::string, std::vector<const call *>> opens;  // by path
        std::set<long> examining;
        for (const call &c : rec) {
            if (c.name == "open" && c.path().rfind(scratch_.dir().string(), 0) == 0) {
                EXPECT_TRUE(c.read_only()) << row.rule << ": " << c.path();
                opens[c.path()].push_back(&c);
                if (c.tid != writer)
                    examining.insert(c.tid);
            }
        }
        if (row.examining >= 0) {
            EXPECT_EQ(long(examining.size()), row.examining) << row.rule;
        }
        std::size_t total = 0;
        for (const auto &[name, of] : opens)
            total += of.size();
        long failed_by_workers = 0, retried = 0, examined_by_writer = 0;
        bool worker_seen = false;
        for (std::size_t k = 0; k < rec.size(); ++k) {
            const call &c = rec[k];
            if (c.name != "open" || c.path().rfind(scratch_.dir().string(), 0) != 0)
                continue;
            worker_seen = worker_seen || c.tid != writer;
            if (c.tid != writer && c.result < 0)
                ++failed_by_workers;
            else if (c.tid == writer && c.path() == path("missing"))
                ++retried;
            else if (c.tid == writer && worker_seen)
                ++examined_by_writer;
        }
        if (row.examining == 0) {
            const long expired = std::count_if(rec.begin(), rec.end(), [&](const call &c) {
                return c.name == "futex" && c.tid == writer && c.result == -ETIMEDOUT;
            });
            EXPECT_EQ(expired, 0) << row.rule << ": the writer waited out the stall rule";
        }
        // One the writer may have claimed itself as the first worker was
        // made, had it waited long enough for one to take files.
        if (row.rule.empty() && !emulated()) {
            EXPECT_LE(examined_by_writer, 1) << "files examined by the writer while workers ran";
        }
        // Every file once, and the names a worker could not open once more
        // by the writer (which opens the missing files it examines itself
        // once).
        if (emulated())
            EXPECT_GE(long(total), long(args.size()) + failed_by_workers) << row.rule;
        else
            EXPECT_EQ(long(total), long(args.size()) + failed_by_workers) << row.rule;
        EXPECT_LE(failed_by_workers, retried) << row.rule;
    }
}

// Two CPUs, so two workers: the rings in which workers keep
// finished reports fill, and so does the window, while the writer is held
// up; and each wait for room ends. Long reports fill a ring long before
// the window, a mix of short outcomes fills the window first. The writer
// is held up by a reader that reads a pipe's worth only once the tool has
// settled; by a first file held until the others have settled, when the
// writer has started the workers for slow storage (small rings, one file
// a claim); or by its first write held until then, which then fails on
// /dev/full: the workers waiting for room are woken, and the run ends.
// The output is what one file at a time gives.
TEST_F(Parallel, FewWorkersWaitForRoom) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU online";
    enum texts { long_reports, short_outcomes };
    const struct {
        const char *what;
        std::vector<int> cpus;
        texts kind;
        bool hold_first;
        stdout_to out; // capture and terminal: read slowly
    } rows[] = {
        {"2 CPUs, long reports", {0, 1}, long_reports, false, stdout_to::capture},
        {"2 CPUs, long reports, on a terminal", {0, 1}, long_reports, false, stdout_to::terminal},
        {"2 CPUs, long reports, first file held", {0, 1}, long_reports, true, stdout_to::capture},
        {"2 CPUs, short outcomes, first file held", {0, 1}, short_outcomes, true, stdout_to::capture},
        {"2 CPUs, long reports, write fails", {0, 1}, long_reports, false, stdout_to::dev_full},
        {"2 CPUs, short outcomes, write fails", {0, 1}, short_outcomes, false, stdout_to::dev_full},
        {"2 CPUs, long reports, first file held, write fails", {0, 1}, long_reports, true, stdout_to::dev_full},
    };
    const std::vector<std::string> names[] = {
        {path("wide.part")},
        {path("a.part"), path("missing"), path("junk"), path("dir"), path("b.part")},
    };
    for (const auto &row : rows) {
        // Enough to wrap the window twice, and any ring many times.
        const std::vector<std::string> &cycle = names[row.kind];
        std::vector<std::string> args;
        for (std::size_t i = 0; i < 2 * window + 1000; ++i)
            args.push_back(cycle[i % cycle.size()]);
        // A name of its own, so that only its open is held.
        args[0] = path("c.part");
        std::map<std::string, std::string> one;
        std::string expected;
        for (const std::string &a : args) {
            auto k = one.find(a);
            if (k == one.end())
                k = one.emplace(a, alone(a, row.out == stdout_to::terminal ? row.out : stdout_to::capture)).first;
            expected += k->second;
        }
        const bool fails = row.out == stdout_to::dev_full;
        gate first(path("first")), write(path("write"));
        faults f;
        if (row.hold_first)
            f.rule("open path=" + args[0] + " hold=" + first.path());
        if (fails)
            f.rule("write fd=1 nth=1 hold=" + write.path());
        run_options o;
        o.env = f.env();
        o.cpus = row.cpus;
        o.out = row.out;
        // Far beyond what a row takes, even under a sanitizer.
        o.timeout = under_qemu() ? 0 : 60;
        child c(dispvop_bin, args, o);
        if (row.hold_first) {
            ASSERT_TRUE(first.reached(c)) << row.what;
            // Kept waiting for the first file, the writer starts the
            // workers for slow storage: many more threads than CPUs (a
            // sanitizer or an emulator may add one of its own).
            while (threads_of(c) <= row.cpus.size() + 2 && c.running() && c.seconds_left() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(c.settle()) << row.what;
            first.release();
        }
        result r;
        if (fails) {
            ASSERT_TRUE(write.reached(c)) << row.what;
            ASSERT_TRUE(c.settle()) << row.what;
            write.release();
            r = c.wait();
            EXPECT_EQ(r.err, "dispvop: write error: No space left on device\n") << row.what;
            EXPECT_EQ(r.status, 2) << row.what;
        } else {
            // A pipe's worth: a block of output at a time would leave the
            // workers no time to fill their rings.
            r = c.wait_slowly(1024 * 1024);
            EXPECT_TRUE(r.out == expected) << row.what << ": output differs; " << r.out.size() << " bytes of "
                                           << expected.size();
            EXPECT_EQ(r.err, "") << row.what;
            EXPECT_EQ(r.status, row.kind == long_reports ? 0 : 2) << row.what;
        }
        EXPECT_EQ(r.signal, 0) << row.what;
        // A run that hangs is likely to hang in the next rows too.
        ASSERT_FALSE(r.timed_out) << row.what;
    }
}

// A file's open is held: the workers run ahead to the last file the window
// has room for, and no further, until it is released. Then all comes out
// in order, the window having wrapped several times. The other names are
// missing: each leaves a worker's ring two bytes, so that the rings of any
// number of workers hold a window, whoever holds the file. The held file
// is the first, which a worker opens; or one far past the window's first
// wrap, which the writer opens itself: the thread that starts workers is
// held before it has made any, so the writer, kept waiting, takes files
// itself until it reaches the held one, and the workers made once that
// thread is released run ahead of the files the writer has written, not of
// the first.
TEST_F(Parallel, WindowBoundsHowFarWorkersRunAhead) {
    if (cpus_given() < 2)
        GTEST_SKIP() << one_cpu_given;
    for (const std::size_t held : {std::size_t(0), window + 900}) {
        const std::string what = "file " + std::to_string(held) + " held";
        std::vector<std::string> args(held + window + 1000, path("missing"));
        args[held] = path("b.part");
        args[held + window - 1] = path("c.part");
        args[held + window] = path("d.part");
        fs::copy_file(path("a.part"), path("d.part"), fs::copy_options::overwrite_existing);
        std::string expected;
        for (const std::string &a : args)
            expected += a + ": " + (a == path("missing") ? std::string("open error.\n") : report);

        gate first(path("first")), edge(path("edge")), starter(path("starter"));
        faults f;
        // The first opens: under an emulator, which lacks openat2, the
        // writer opens a file again that a worker opened while the writer
        // held b.part.
        f.rule("open path=" + args[held] + " nth=1 hold=" + first.path())
            .rule("open path=" + args[held + window - 1] + " nth=1 hold=" + edge.path());
        // The starter's first call, before it has made a worker.
        if (held != 0)
            f.rule("close_range nth=1 hold=" + starter.path());
        run_options o;
        o.env = f.env(record_);
        // Far beyond what a row takes, even under a sanitizer.
        o.timeout = under_qemu() ? 0 : 60;
        std::remove(record_.c_str());
        child c(dispvop_bin, args, o);
        if (held != 0) {
            ASSERT_TRUE(starter.reached(c)) << what;
        }
        ASSERT_TRUE(first.reached(c)) << what;
        if (held != 0)
            starter.release();
        // The last file in the window is reached while the held one still is.
        ASSERT_TRUE(edge.reached(c)) << what << ": the workers stopped short of the window's end";
        edge.release();
        // Time for a worker to reach the file past the window, were it allowed.
        const auto opened = [this](const std::string &name) {
            const std::vector<call> rec = read_record(record_);
            return std::any_of(rec.begin(), rec.end(),
                               [&](const call &k) { return k.name == "open" && k.path() == name; });
        };
        while (!opened(args[held + window - 1]) && c.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(opened(args[held + window])) << what << ": a file past the window was opened";
        first.release();
        const result r = c.wait();
        EXPECT_TRUE(r.out == expected) << what << ": output differs";
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, 2) << what;

        // The held open is recorded when it returns: before it, only files
        // of the window and those before the held one (a worker holding the
        // first file opens the rest of its run only after it).
        const std::vector<call> rec = read_record(record_);
        long before = 0;
        bool found = false;
        for (const call &k : rec) {
            if (k.name != "open")
                continue;
            if (k.path() == args[held]) {
                found = true;
                break;
            }
            before += k.path().rfind(scratch_.dir().string(), 0) == 0;
        }
        ASSERT_TRUE(found) << what;
        EXPECT_LE(before, long(held + window - 1)) << what;
    }
}

// On a terminal each report is shown once it and all before it are done.
// Two files are held, the 101st and the last: the reports before the first
// are shown, and the last is reached meanwhile; once the first is released,
// so is every report up to the last, which is still held. All within the
// window, so that workers reach both before the test reads. On two CPUs
// both workers may be held in the 101st file's run, and the last is then
// reached by the workers the writer starts once kept waiting.
TEST_F(Parallel, TerminalShowsEachReportWhenDone) {
    std::vector<std::string> args(pooled_files + 65, path("a.part"));
    args[100] = path("b.part");
    args.back() = path("c.part");
    std::string before_first, before_last, expected;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 100)
            before_first = expected;
        before_last = expected;
        expected += args[i] + ": " + report;
    }
    const std::vector<std::vector<int>> cpu_rows = {{}, {0, 1}};
    for (const std::vector<int> &cpus : cpu_rows) {
        if (sysconf(_SC_NPROCESSORS_ONLN) < 2 || (cpus.empty() && cpus_given() < 2))
            continue;
        const std::string what = std::to_string(cpus.size()) + " CPUs given";
        gate first(path("first")), last(path("last"));
        run_options o;
        o.out = stdout_to::terminal;
        o.cpus = cpus;
        o.env = faults()
                    .rule("open path=" + args[100] + " hold=" + first.path())
                    .rule("open path=" + args.back() + " hold=" + last.path())
                    .env();
        child c(dispvop_bin, args, o);
        ASSERT_TRUE(first.reached(c)) << what;
        // Read before the wait for the last file: a terminal that nobody
        // reads holds up the writer, which then cannot find that it waits
        // long for the held file.
        EXPECT_TRUE(c.read_until(before_first))
            << what << ": shown " << c.out().size() << " bytes of " << before_first.size();
        ASSERT_TRUE(last.reached(c)) << what;
        first.release();
        EXPECT_TRUE(c.read_until(before_last))
            << what << ": shown " << c.out().size() << " bytes of " << before_last.size();
        last.release();
        const result r = c.wait();
        EXPECT_TRUE(r.out == expected) << what << ": output differs";
        EXPECT_EQ(r.status, 0) << what;
    }
}

// A run too small to start workers at once starts them as soon as a file
// proves slow: the first file here is held for some milliseconds. Never
// more workers than the files left; a failure of that first file still
// counts in the exit status; with no thread to be had the rest go one at a
// time. A worker that cannot be made after a wait, while the writer waits
// for the workers, which are all the storage allows, leaves the rest to
// the writer (every read takes a while, so the writer is still at work).
TEST_F(Parallel, SlowFileStartsWorkersInASmallRun) {
    const struct {
        const char *first;
        const char *rule;
        std::string outcome;
        int status;
        long least, most; // threads made
    } rows[] = {
        // Fast files after the first: the writer may take them all itself
        // before the starter has made a worker.
        {"b.part", "", report, 0, 1, 50},
        {"missing", "", "open error.\n", 2, 1, 50},
        {"b.part", "pthread_create errno=EAGAIN", report, 0, 0, 0},
        // Every file slow: still no second try.
        {"b.part", "pread delay=2\npthread_create errno=EAGAIN", report, 0, 0, 0},
        {"b.part", "pread delay=2\npthread_create nth=2 delay=20 errno=EAGAIN", report, 0, 1, 1},
        {"b.part", "pread delay=2\npthread_create nth=3 delay=20 errno=EAGAIN", report, 0, 2, 2},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args(50, path("a.part"));
        args[0] = path(row.first);
        std::string expected = args[0] + ": " + row.outcome;
        for (std::size_t i = 1; i < args.size(); ++i)
            expected += args[i] + ": " + report;
        gate g(path("gate"));
        faults f;
        f.rule("open path=" + args[0] + " hold=" + g.path());
        if (*row.rule != '\0')
            f.rule(row.rule);
        run_options o;
        o.env = f.env(record_);
        o.timeout = 30;
        std::remove(record_.c_str());
        child c(dispvop_bin, args, o);
        ASSERT_TRUE(g.reached(c)) << row.first << " " << row.rule;
        // How long the file takes at least, whatever the machine's load.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g.release();
        const result r = c.wait();
        EXPECT_TRUE(r.out == expected) << row.first << " " << row.rule << ": output differs";
        EXPECT_EQ(r.status, row.status) << row.first << " " << row.rule;
        EXPECT_FALSE(r.timed_out) << row.rule;
        const long made = count_calls(read_record(record_), "pthread_create", true);
        EXPECT_GE(made, row.least) << row.first << " " << row.rule;
        EXPECT_LE(made, row.most) << row.first << " " << row.rule;
        // A thread that cannot be made is not tried again at a later file.
        EXPECT_LE(count_calls(read_record(record_), "pthread_create", false), 1) << row.rule;
    }
}

// Workers examine files in descriptor tables of their own that hold none
// of the process's descriptors, copies of the table of the thread that
// starts them: standard output's last close is the writer's, and no name
// reaches a worker's file. That thread empties its table as soon as it
// starts, whatever it inherited, whether close_range or only unshare can
// give it one; where neither can, no thread has a table of its own. Two
// CPUs, so two workers, and the 50th file held in its open by whichever
// thread opens it: once that thread waits and the rest have settled, every
// table of its own but the held thread's is empty, and that one holds just
// the FIFO the fault library waits on. A thread whose table is still the
// process's is told apart by kcmp.
TEST_F(Parallel, WorkersHoldNoInheritedDescriptor) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU online";
    std::vector<std::string> args(pooled_files, path("a.part"));
    args[49] = path("b.part");
    const struct {
        const char *rule;
        bool own; // some thread has a table of its own
    } rows[] = {
        {"", true},
        {"unshare errno=EPERM", true},
        // Without close_range's unshare: a copy, its descriptors closed by
        // close_range, or one by one up to the highest.
        {"close_range nth=1 errno=ENOSYS", true},
        {"close_range errno=ENOSYS", true},
        {"close_range errno=EPERM\nunshare errno=EPERM", false},
    };
    for (const auto &row : rows) {
        const std::string what = row.rule;
        gate g(path("gate"));
        faults f;
        f.rule("open path=" + args[49] + " hold=" + g.path());
        if (*row.rule != '\0')
            f.rule(row.rule);
        run_options o;
        o.env = f.env();
        o.cpus = {0, 1};
        // Inherited above the lowest 64, which a table copied by unshare
        // holds too.
        o.open_files = {{70, path("junk")}};
        child c(dispvop_bin, args, o);
        ASSERT_TRUE(g.reached(c)) << what;

        // What each thread with a table of its own holds, or why it cannot
        // be told; empty when every such table is as it should be.
        const std::string proc = "/proc/" + std::to_string(c.pid());
        long own = 0;
        const auto wrong = [&]() -> std::string {
            own = 0;
            std::error_code ec;
            for (const auto &task : fs::directory_iterator(proc + "/task", ec)) {
                const pid_t tid = std::stoi(task.path().filename().string());
                if (tid == c.pid())
                    continue;
                const long same = syscall(SYS_kcmp, c.pid(), tid, KCMP_FILES, 0, 0);
                if (same <= 0)
                    continue; // the process's table, or the thread has ended
                ++own;
                for (const auto &fd : fs::directory_iterator(task.path() / "fd", ec)) {
                    const std::string target = fs::read_symlink(fd.path(), ec).string();
                    if (target != g.path())
                        return "thread " + std::to_string(tid) + " holds " + fd.path().filename().string() + " " +
                               target;
                }
            }
            return "";
        };
        if (syscall(SYS_kcmp, c.pid(), c.pid(), KCMP_FILES, 0, 0) < 0) {
            g.release();
            GTEST_SKIP() << "kcmp: " << std::strerror(errno);
        }
        // A worker between two files holds one for a moment, the starter
        // may not have begun, and a thread that is ending has no table at
        // all, which kcmp tells apart from the process's: look again until
        // the run has settled, with the held file holding it up.
        std::string why = wrong();
        for (int k = 0; k < 400 && (!why.empty() || (row.own ? own == 0 : own > 0)); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            why = wrong();
        }
        EXPECT_EQ(why, "") << what;
        EXPECT_EQ(own > 0, row.own) << what;
        g.release();
        const result r = c.wait();
        EXPECT_EQ(r.status, 0) << what;
        std::string expected;
        for (const std::string &a : args)
            expected += a + ": " + report;
        EXPECT_TRUE(r.out == expected) << what << ": output differs";
    }
}

// The fault library's record takes the one descriptor the limit leaves
// once the tool has started: none is free, no worker starts, and every
// file is an open error in its place, as one at a time.
TEST_F(Parallel, NoDescriptorFreeStaysSerial) {
    // The child has 0 to 2 and whatever the test runner left open without
    // close-on-exec: the limit leaves it the lowest descriptor it lacks.
    int hole = 3;
    for (int flags; (flags = fcntl(hole, F_GETFD)) >= 0 && (flags & FD_CLOEXEC) == 0;)
        ++hole;
    const std::vector<std::string> args(pooled_files, path("a.part"));
    std::string expected;
    for (const std::string &a : args)
        expected += a + ": open error.\n";
    run_options o;
    o.max_files = hole + 1;
    const result r = run_with(faults(), args, o);
    EXPECT_TRUE(r.out == expected) << "output differs; first 200 bytes:\n" << r.out.substr(0, 200);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(count_calls(read_record(record_), "pthread_create", true), 0);
}

// Descriptors inherited at chosen numbers, some above the soft limit (a
// parent lowered it after opening them), with /proc and without it. Those
// above the limit are open but take none of the free ones below it: one
// free starts workers, none leaves every file an open error, as one at a
// time. Each is a copy of standard output's file, which the starter,
// making its table a copy (close_range refused), closes on its own up to
// the highest descriptor open: each is closed once.
TEST_F(Parallel, DescriptorsAboveTheLimit) {
    if (cpus_given() < 2)
        GTEST_SKIP() << one_cpu_given;
    if (sysconf(_SC_OPEN_MAX) <= 1000)
        GTEST_SKIP() << "descriptor 1000 cannot be passed under this limit";
    // As in NoDescriptorFreeStaysSerial: the lowest the child lacks,
    // which the record takes, and the limits are counted from it.
    int hole = 3;
    for (int flags; (flags = fcntl(hole, F_GETFD)) >= 0 && (flags & FD_CLOEXEC) == 0;)
        ++hole;
    const std::string out = path("out");
    std::ofstream(out).flush();
    const std::vector<std::string> args(pooled_files, path("a.part"));
    // Every descriptor below 64 taken, so that only an open shows whether
    // one is free, and the starter's listing of /proc/thread-self/fd is
    // itself one of those it lists.
    std::vector<int> below_64;
    for (int fd = hole; fd < 64; ++fd)
        below_64.push_back(fd - hole);
    const struct {
        const char *what;
        long limit;                  // above hole; 0: inherited
        std::vector<int> fds;        // below 64: above hole by this
        bool pool;
    } rows[] = {
        {"inherited limit", 0, {0, 70, 1000}, true},
        {"one free, two above", 3, {0, 70, 1000}, true},
        {"one free, one far above", 3, {0, 1000}, true},
        {"none free, one above", 2, {0, 1000}, false},
        {"none free, two above", 2, {0, 70, 1000}, false},
        {"all below 64 taken", 0, below_64, true},
        // 64 and 65 below the limit, and the record takes one of them.
        {"all below 64 taken, one free", 66 - hole, below_64, true},
    };
    // With /proc; without it; and without it where poll is refused too, so
    // that each descriptor is looked at on its own.
    for (const int pass : {0, 1, 2}) {
        const bool proc = pass == 0;
        for (const auto &row : rows) {
            const std::string what =
                std::string(row.what) + (pass == 0 ? "" : pass == 1 ? ", no /proc" : ", no /proc, no poll");
            faults f;
            f.rule("close_range errno=EPERM");
            if (!proc)
                f.rule("open path=/proc/thread-self/fd errno=EACCES");
            if (pass == 2)
                f.rule("poll errno=EINVAL");
            run_options o;
            o.cpus = {0, 1};
            o.out = stdout_to::file;
            o.stdout_file = out;
            o.max_files = row.limit == 0 ? 0 : hole + row.limit;
            std::vector<int> fds;
            for (const int fd : row.fds)
                fds.push_back(fd < 64 ? hole + fd : fd);
            for (const int fd : fds)
                o.open_files.push_back({fd, out});
            const result r = run_with(f, args, o);
            std::string expected;
            for (const std::string &a : args)
                expected += a + ": " + (row.pool ? report : "open error.\n");
            EXPECT_TRUE(read_file(out) == expected) << what << ": output differs";
            EXPECT_EQ(r.status, row.pool ? 0 : 2) << what << r.err;
            const std::vector<call> rec = read_record(record_);
            const long made = count_calls(rec, "pthread_create", true);
            if (!row.pool) {
                EXPECT_EQ(made, 0) << what;
                continue;
            }
            EXPECT_GE(made, 2) << what << ": no worker started";
            for (const int fd : fds) {
                const auto closes = std::count_if(rec.begin(), rec.end(), [fd](const call &c) {
                    return c.name == "close" && c.result == 0 && c.args.at(0) == std::to_string(fd);
                });
                EXPECT_EQ(closes, 1) << what << ": descriptor " << fd << " closed " << closes << " times";
            }
        }
    }
}

// A failed write stops the run, but standard output is closed only once
// every worker has ended: here one is held in a file it opened before the
// failure, and nothing closes standard output until it is released, on
// all CPUs and on two.
TEST_F(Parallel, WorkersEndBeforeStandardOutputCloses) {
    std::vector<std::string> args(3000, path("a.part"));
    const std::string entry = args[0] + ": " + report;
    // Past the first two blocks, which the writer writes (the second
    // fails) before it waits for this file; within the window, and within
    // what one worker's ring holds.
    const std::size_t held = 2 * dispvop::output::block_size / entry.size() + 100;
    args[held] = path("b.part");
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU online";
    const std::vector<std::vector<int>> cpu_rows = {{}, {0, 1}};
    for (const std::vector<int> &cpus : cpu_rows) {
        if (cpus.empty() && cpus_given() < 2)
            continue;
        const std::string what = std::to_string(cpus.size()) + " CPUs given";
        gate file(path("file")), first_write(path("write"));
        run_options o;
        o.cpus = cpus;
        o.env = faults()
                    .rule("open path=" + args[held] + " hold=" + file.path())
                    .rule("write fd=1 nth=1 hold=" + first_write.path())
                    .rule("write fd=1 from=2 errno=EIO")
                    .env(record_);
        std::remove(record_.c_str());
        child c(dispvop_bin, args, o);
        ASSERT_TRUE(file.reached(c)) << what;
        ASSERT_TRUE(first_write.reached(c)) << what;
        first_write.release();
        // Taken from the pipe, so that the first write, a block larger than
        // the pipe holds, completes. The second write fails; the writer
        // stops and waits for the worker.
        ASSERT_TRUE(c.read_until(entry)) << what;
        // Standard output is descriptor 1 of the main thread; a worker's
        // table has numbers of its own.
        const auto closed_stdout = [this, &c] {
            const std::vector<call> rec = read_record(record_);
            return std::any_of(rec.begin(), rec.end(), [&c](const call &k) {
                return k.name == "close" && k.args.at(0) == "1" && k.tid == long(c.pid());
            });
        };
        const auto failed_write = [this] {
            const std::vector<call> rec = read_record(record_);
            return std::any_of(rec.begin(), rec.end(),
                               [](const call &k) { return k.name == "write" && k.result < 0; });
        };
        for (int k = 0; k < 2000 && !failed_write(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(failed_write()) << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(c.running()) << what;
        EXPECT_FALSE(closed_stdout()) << what << ": standard output closed while a worker still runs";
        file.release();
        const result r = c.wait();
        EXPECT_EQ(r.err, "dispvop: write error: Input/output error\n") << what;
        EXPECT_EQ(r.status, 2) << what;
    }
}

// A worker still being made when the last report is written is joined
// too: two CPUs, so two workers, and the second one's thread is held in
// its making until every report is out. Once released, that worker is
// slow to start (its first call is delayed), and standard output closes
// only after it has ended.
TEST_F(Parallel, WorkerMadeAsTheRunEndsIsJoined) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one CPU online";
    const std::vector<std::string> args(pooled_files, path("a.part"));
    std::string expected;
    for (const std::string &a : args)
        expected += a + ": " + report;
    gate second(path("second")), write(path("write"));
    run_options o;
    o.cpus = {0, 1};
    // The starter, then the first worker, then the second; the starter's
    // two calls, the first worker's, then the second's. The output is held
    // too, so that the run cannot end before the second is being made,
    // however fast the first worker is.
    o.env = faults()
                .rule("pthread_create nth=3 hold=" + second.path())
                .rule("close_range nth=4 delay=300")
                .rule("write fd=1 nth=1 hold=" + write.path())
                .env(record_);
    std::remove(record_.c_str());
    child c(dispvop_bin, args, o);
    ASSERT_TRUE(second.reached(c));
    ASSERT_TRUE(write.reached(c));
    write.release();
    ASSERT_TRUE(c.read_until(expected));
    second.release();
    const result r = c.wait();
    EXPECT_TRUE(r.out == expected) << "output differs";
    EXPECT_EQ(r.status, 0);
    const std::vector<call> rec = read_record(record_);
    const auto closed_stdout = std::find_if(rec.begin(), rec.end(), [&c](const call &k) {
        return k.name == "close" && k.args.at(0) == "1" && k.tid == long(c.pid());
    });
    ASSERT_NE(closed_stdout, rec.end());
    EXPECT_EQ(std::count_if(rec.begin(), closed_stdout, [](const call &k) { return k.name == "close_range"; }), 4)
        << "standard output closed before the last worker ended";
}

// Once every file is claimed the starter ends, while the last reports
// are still being written: the process's exit then has no thread left to
// wake. Here the writer is held in its first write while the workers
// claim and examine the rest.
TEST_F(Parallel, StarterEndsOnceEveryFileIsClaimed) {
    if (cpus_given() < 2)
        GTEST_SKIP() << one_cpu_given;
    const std::vector<std::string> args(pooled_files, path("a.part"));
    std::string expected;
    for (const std::string &a : args)
        expected += a + ": " + report;
    gate write(path("write"));
    run_options o;
    o.cpus = {0, 1};
    o.env = faults().rule("write fd=1 nth=1 hold=" + write.path()).env(record_);
    std::remove(record_.c_str());
    child c(dispvop_bin, args, o);
    ASSERT_TRUE(write.reached(c));
    // The starter is the thread that makes the workers.
    const std::vector<call> rec = read_record(record_);
    const auto made = std::find_if(rec.begin(), rec.end(), [&c](const call &k) {
        return k.name == "pthread_create" && k.result == 0 && k.tid != long(c.pid());
    });
    ASSERT_NE(made, rec.end()) << "no worker made";
    const std::string starter = "/proc/" + std::to_string(c.pid()) + "/task/" + std::to_string(made->tid);
    bool ended = false;
    for (int k = 0; k < 2000 && !ended; ++k) {
        ended = !fs::exists(starter);
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended) << "the starter still runs with every file claimed";
    write.release();
    const result r = c.wait();
    EXPECT_TRUE(r.out == expected) << "output differs";
    EXPECT_EQ(r.status, 0);
}

// The one file that fails, examined by a worker, counts in the exit status.
TEST_F(Parallel, FailureOnAWorkerCounts) {
    std::vector<std::string> args(pooled_files, path("a.part"));
    args[args.size() / 2] = path("dir");
    std::string expected;
    for (const std::string &a : args)
        expected += a + ": " + (a == path("dir") ? "file read error.\n" : report);
    const result r = run_with(faults(), args);
    EXPECT_TRUE(r.out == expected) << "output differs";
    EXPECT_EQ(r.status, 2);
}

// Each wait of the pool that has no timeout, reached again and again: the
// writer's for a run, where slow storage has started every worker (each
// read takes a millisecond, so the writer waits for nearly every file and
// a file is often done just as the writer looks at it); and a worker's for
// room in its ring, where the writer is held up in every write for longer
// than the worker naps, so that the worker asks to be woken. A waiter that
// misses the notify of a condition that came to hold as it went to sleep
// hangs the run, which the time limit ends.
TEST_F(Parallel, EveryWaitIsWoken) {
    const struct {
        const char *what;
        std::vector<int> cpus; // empty: all given
        const char *name;
        std::size_t files;
        const char *rule;
        int runs;
    } rows[] = {
        {"the writer's wait for a run, all CPUs", {}, "a.part", 20000, "pread delay=1", 2},
        {"the writer's wait for a run, 2 CPUs", {0, 1}, "a.part", 20000, "pread delay=1", 2},
        {"a worker's wait for room in its ring", {0, 1}, "wide.part", 8000, "write fd=1 delay=3", 1},
    };
    for (const auto &row : rows) {
        if (!row.cpus.empty() && sysconf(_SC_NPROCESSORS_ONLN) < 2)
            continue;
        const std::vector<std::string> args(row.files, row.name);
        const std::string entry = alone(path(row.name)).substr(path(row.name).size());
        std::string expected;
        for (const std::string &a : args)
            expected += a + entry;
        for (int k = 0; k < row.runs; ++k) {
            run_options o;
            o.cwd = scratch_.dir().string();
            o.cpus = row.cpus;
            o.env = faults().rule(row.rule).env();
            // Far beyond what a run takes, even under a sanitizer.
            o.timeout = under_qemu() ? 0 : 30;
            const result r = run(dispvop_bin, args, o);
            ASSERT_FALSE(r.timed_out) << row.what << ": the run hung";
            EXPECT_TRUE(r.out == expected) << row.what << ": output differs";
            EXPECT_EQ(r.err, "") << row.what;
            EXPECT_EQ(r.status, 0) << row.what;
        }
    }
}
