// Runs under the limits a batch system, a container or a network file
// system sets, and on names that reach descriptors: in each, a run of many
// files gives what one file at a time gives, bytes, messages and exit
// status alike. What one file at a time gives comes from runs of one name,
// which start no worker.
#include "control.h"
#include "files.h"
#include "fixture.h"
#include "flaky_mount.h"
#include "output.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

constexpr long KiB = 1024, MiB = 1024 * KiB;

// The valid files "0" to "999" of the scratch directory: short names, so
// that a thousand of them take little of a small stack.
constexpr std::size_t many = 1000;

const std::string write_error = "dispvop: write error: Input/output error\n";

std::string at_limit(std::size_t files, long limit) {
    return std::to_string(files) + " files at " + std::to_string(limit / KiB) + " KiB";
}

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        // Four valid files whose reports differ in every part; most have
        // long volume lists, as the reports of large files do.
        std::vector<unsigned> odd, first_100;
        for (unsigned v = 1; v <= 250; v += 2)
            odd.push_back(v);
        for (unsigned v = 1; v <= 100; ++v)
            first_100.push_back(v);
        const struct {
            const char *name;
            std::int32_t data, bcnt; // data / bcnt + 1 volumes
            std::vector<unsigned> restored;
            bool dtime;
        } kinds[] = {
            {"LIMITS.DAT", 2490, 10, odd, true},
            {"A.B", 1, 1, {}, false},
            {"BIG.ARC", 70000, 7, {1, 3}, true},
            {"ALL", 300, 2, first_100, false},
        };
        for (const auto &k : kinds) {
            block_fields f = valid_for(k.data);
            f.fname = name83(k.name);
            f.bcnt = k.bcnt;
            f.restored = k.restored;
            f.tstamp = k.dtime ? dispvop::tstamp_has_dtime : 0;
            kinds_.push_back(path(std::string("kind-") + k.name));
            ASSERT_TRUE(write_file(kinds_.back(), k.data, make_block(f)));
        }
        for (std::size_t i = 0; i < many; ++i)
            ASSERT_TRUE(copy_kind(i % kinds_.size(), path(std::to_string(i)), std::to_string(i)));
    }

    std::string path(const std::string &name) const { return scratch_.path(name); }

    // Makes `file` a copy of kind k, given to the tool as `name`. Copies,
    // not links: files of their own take their own time to read, as in a
    // real batch.
    bool copy_kind(std::size_t k, const std::string &file, const std::string &name) {
        same_as_[name] = kinds_.at(k);
        std::error_code ec;
        return fs::copy_file(kinds_[k], file, ec);
    }

    // The valid files "0" to "n-1", named as in the scratch directory,
    // where every run here starts.
    static std::vector<std::string> valid(std::size_t n) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < n; ++i)
            names.push_back(std::to_string(i));
        return names;
    }

    run_options in_scratch() const {
        run_options o;
        o.cwd = scratch_.dir().string();
        return o;
    }

    // What one file at a time gives for `names`, run with the descriptors
    // of `o`: each name's outcome from a run of it alone, or of the file it
    // is a copy of, once per file.
    result one_at_a_time(const std::vector<std::string> &names, const run_options &o) {
        result all;
        all.status = 0;
        for (const std::string &name : names) {
            const auto same = same_as_.find(name);
            const std::string alone = same == same_as_.end() ? name : same->second;
            auto known = alone_.find(alone);
            if (known == alone_.end()) {
                run_options one = in_scratch();
                one.open_files = o.open_files;
                known = alone_.emplace(alone, run(dispvop_bin, {alone}, one)).first;
            }
            const result &r = known->second;
            EXPECT_EQ(r.out.compare(0, alone.size() + 2, alone + ": "), 0) << r.out;
            all.out += name + r.out.substr(std::min(r.out.size(), alone.size()));
            all.err += r.err;
            all.status = std::max(all.status, r.status);
        }
        return all;
    }

    scratch_dir scratch_{"dispvop-limits"};
    std::vector<std::string> kinds_;
    std::map<std::string, std::string> same_as_; // name -> the kind it is a copy of
    std::map<std::string, result> alone_;
};

// The line of `got` where it first differs from `want`, and the line
// wanted there.
std::string first_difference(const std::string &got, const std::string &want) {
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const auto pos = std::size_t(at.first - got.begin());
    const std::size_t from = pos == 0 ? std::string::npos : got.rfind('\n', pos - 1);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    const auto line = [start](const std::string &s) { return s.substr(start, s.find('\n', start) - start); };
    return "\n  got:  " + line(got) + "\n  want: " + line(want);
}

void expect_same(const result &r, const result &expected, const std::string &what) {
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_TRUE(r.out == expected.out) << what << ": output differs; " << r.out.size() << " bytes, not "
                                       << expected.out.size() << first_difference(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err) << what;
    EXPECT_EQ(r.status, expected.status) << what;
}

// Whether this kernel's close_range takes CLOSE_RANGE_UNSHARE (Linux 5.9),
// asked in a child so that this process's table stays as it is.

} // namespace

// A memory limit as batch systems set with ulimit -v: where memory for
// workers cannot be had, fewer of them or none, never a failed run. 8 MiB
// is about the least one file at a time runs in.
TEST_F(Limits, AddressSpace) {
    if (DISPVOP_SANITIZE || DISPVOP_TSAN)
        GTEST_SKIP() << "the sanitizer runtime reserves terabytes of shadow memory: no such limit can apply";
    if (under_qemu())
        GTEST_SKIP() << "qemu-user runs in the tool's process: the limit would bind the emulator";
    const long limits[] = {8 * MiB, 18 * MiB, 64 * MiB, 400 * MiB, 400000 * KiB};
    for (const std::size_t n : {std::size_t(1), many}) {
        const std::vector<std::string> names = valid(n);
        const result expected = one_at_a_time(names, {});
        for (const long limit : limits) {
            run_options o = in_scratch();
            o.max_address_space = limit;
            // Whether memory runs out depends on how the workers' requests
            // meet: each limit is tried more than once.
            for (int k = 0; k < 3; ++k)
                expect_same(run(dispvop_bin, names, o), expected, at_limit(n, limit));
        }
    }
}

// A small stack: one file runs in 16 KiB, and a thousand in that much
// besides what their names take, which the kernel puts on the same stack
// (it takes argument lists of up to 128 KiB whatever the limit, so the
// limit is no bound on them). Address randomisation is off, so that the
// room left is the same in every run.
TEST_F(Limits, SmallStack) {
    // The sanitizers' frames carry red zones and shadow bookkeeping, and
    // their runtimes set up on the same stack: the figures say nothing of
    // the tool there. Coverage counters cost no stack: those builds run it.
    if (DISPVOP_SANITIZE || DISPVOP_TSAN)
        GTEST_SKIP() << "sanitizer builds need stacks larger than these";
    if (under_qemu())
        GTEST_SKIP() << "qemu-user runs in the tool's process: the limit would bind the emulator";
    for (const std::size_t n : {std::size_t(1), many}) {
        const std::vector<std::string> names = valid(n);
        // Strings and pointers (the kernel counts 8 bytes each) of the
        // arguments, and a little for the environment, in whole pages.
        long args = 512;
        std::vector<std::string> words = command(dispvop_bin);
        words.insert(words.end(), names.begin(), names.end());
        for (const std::string &w : words)
            args += long(w.size()) + 1 + 8;
        const long limit = 16 * KiB + (n == 1 ? 0 : (args + 4 * KiB - 1) / (4 * KiB) * (4 * KiB));
        run_options o = in_scratch();
        o.max_stack = limit;
        o.no_aslr = true;
        expect_same(run(dispvop_bin, names, o), one_at_a_time(names, {}), at_limit(n, limit));
    }
}

// Standard output is a file on a file system that reports a write-back
// error once, at the next close of any descriptor of it, as NFS and FUSE
// do. Fast files come first, so output has begun before the slow ones call
// for more workers. The error reaches the user however the workers got
// their tables, close_range refused as a kernel before 5.9 lacks its
// CLOSE_RANGE_UNSHARE; and no close but two reaches standard output or
// descriptor 3.
TEST_F(Limits, WriteBackErrorOfStandardOutput) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"));
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    std::vector<std::string> names = valid(300);
    for (std::size_t i = 0; i < 500; ++i) {
        const std::string slow = "slow" + std::to_string(i);
        ASSERT_TRUE(copy_kind(i % kinds_.size(), m.backing(slow), m.mounted(slow)));
        names.push_back(m.mounted(slow));
    }
    for (const char *three : {"three-allowed", "three-refused"})
        ASSERT_TRUE(copy_kind(0, m.backing(three), m.mounted(three)));
    result expected = one_at_a_time(names, {});
    ASSERT_EQ(expected.status, 0);
    expected.err = write_error;
    expected.status = 2;

    const struct {
        const char *what;
        std::vector<std::string> refuse;
    } rows[] = {
        {"close_range allowed", {}},
        {"close_range refused", {"close_range"}},
    };
    for (const auto &row : rows) {
        if (!row.refuse.empty() && !refusal_unavailable().empty())
            GTEST_SKIP() << row.what << ": " << refusal_unavailable();
        // Files of their own for each row: the file system's log of
        // flushes is by name.
        const std::string out = row.refuse.empty() ? "out-allowed" : "out-refused";
        const std::string three = row.refuse.empty() ? "three-allowed" : "three-refused";
        run_options o = in_scratch();
        o.out = stdout_to::file;
        o.stdout_file = m.mounted(out);
        o.open_files = {{3, m.mounted(three)}};
        o.refuse = row.refuse;
        const result r = run(dispvop_bin, names, o);
        result got = r;
        got.out = read_file(m.backing(out));
        expect_same(got, expected, row.what);
        // The error is taken once, by the tool's own close or by the one
        // close of the starter's copy of standard output, which the tool
        // reports as its own; descriptor 3 is closed by that copy's close
        // and at exit.
        const std::vector<std::string> flushes = m.flushes(out);
        EXPECT_EQ(std::count(flushes.begin(), flushes.end(), "EIO"), 1) << row.what;
        EXPECT_LE(flushes.size(), 2u) << row.what << ": standard output closed more than twice";
        EXPECT_LE(m.flushes(three).size(), 2u) << row.what << ": descriptor 3 closed more than twice";
    }
}

// Standard output is a file with a write-back error pending before the
// tool starts, as after `( printf x; exec dispvop ... ) > file` on NFS or
// FUSE: the next close of any of its descriptors takes it. The tool
// reports it as one file at a time does, at its close, with every report
// written, whether or not close_range can unshare a table.
TEST_F(Limits, WriteBackErrorPendingBeforeTheRun) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"));
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    const std::vector<std::string> names = valid(300);
    result expected = one_at_a_time(names, {});
    expected.out = "x" + expected.out;
    expected.err = write_error;
    expected.status = 2;
    const struct {
        const char *what;
        std::vector<std::string> refuse;
    } rows[] = {
        {"one file", {}},
        {"close_range allowed", {}},
        {"close_range refused", {"close_range"}},
    };
    for (const auto &row : rows) {
        if (!row.refuse.empty() && !refusal_unavailable().empty())
            GTEST_SKIP() << row.what << ": " << refusal_unavailable();
        const bool one = row.what == std::string("one file");
        const std::string out = std::string("out-") + (one ? "one" : row.refuse.empty() ? "allowed" : "refused");
        run_options o = in_scratch();
        o.out = stdout_to::file;
        o.stdout_file = m.mounted(out);
        o.stdout_written_before = "x";
        o.refuse = row.refuse;
        result got = run(dispvop_bin, one ? valid(1) : names, o);
        got.out = read_file(m.backing(out));
        if (one) {
            EXPECT_EQ(got.err, write_error) << row.what;
            EXPECT_EQ(got.status, 2) << row.what;
            continue;
        }
        expect_same(got, expected, row.what);
    }
}

// A descriptor inherited from a file on a slow network share, whose every
// flush takes a while: the starter's copy is closed once, no other thread
// copies it, so the run flushes it twice at most, that once and at exit.
// With the file system stopped before any thread starts, every report is
// written before the tool waits in a close, as one file at a time writes
// them all before it waits at exit.
TEST_F(Limits, InheritedDescriptorOnSlowFileSystem) {
    fs::create_directory(path("fuse"));
    const flaky_mount m(path("fuse"), 300 * 1000);
    if (!m.missing().empty())
        GTEST_SKIP() << m.missing();
    ASSERT_TRUE(copy_kind(0, m.backing("slow7"), m.mounted("slow7")));
    const std::vector<std::string> names = valid(100);
    run_options o = in_scratch();
    o.open_files = {{7, m.mounted("slow7")}};
    const result expected = one_at_a_time(names, {});
    const std::size_t before = m.flushes("slow7").size();
    expect_same(run(dispvop_bin, names, o), expected, "slow flushes");
    EXPECT_LE(m.flushes("slow7").size() - before, 2u) << "descriptor 7 flushed more than twice";

    // Held before the starter is made, while the file system is stopped.
    gate g(path("gate"));
    o.env = faults().rule("pthread_create nth=1 hold=" + g.path()).env();
    o.timeout = 30;
    child c(dispvop_bin, names, o);
    ASSERT_TRUE(g.reached(c));
    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    g.release();
    const bool all = c.read_until(expected.out);
    kill(m.pid(), SIGCONT);
    EXPECT_TRUE(all) << "with the file system stopped, " << c.out().size() << " bytes of " << expected.out.size()
                     << " written";
    expect_same(c.wait(), expected, "file system stopped");
}

// Standard output appended to a file that is also named, by its name and
// as /dev/stdout and /dev/fd/1: one file at a time reads it once the
// reports before it are written, in blocks of 64 KiB, and finds their text
// at its end, not its ID block. So does the tool, whichever thread opens
// the name, on one CPU as on many.
TEST_F(Limits, StandardOutputsOwnFileNamed) {
    std::vector<std::string> names = valid(many);
    const std::string self = path("self.part");
    const std::size_t at[] = {500, 501, 502, 999};
    const char *named[] = {"self.part", "/dev/stdout", "/dev/fd/1", "self.part"};
    for (std::size_t k = 0; k < std::size(at); ++k)
        names.insert(names.begin() + long(at[k]), named[k]);
    result expected;
    expected.status = 0;
    std::string before;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == at[0])
            before = expected.out;
        const bool is_self = std::find(std::begin(at), std::end(at), i) != std::end(at);
        expected.out += is_self ? names[i] + ": " + not_vop : one_at_a_time({names[i]}, {}).out;
    }
    ASSERT_GT(before.size(), dispvop::output::block_size) << "no block is written before the file is named";
    for (const std::vector<int> &cpus : {std::vector<int>{}, std::vector<int>{0}}) {
        ASSERT_TRUE(copy_kind(0, self, "self.part"));
        const std::string original = read_file(self);
        run_options o = in_scratch();
        o.out = stdout_to::file;
        o.stdout_file = self;
        o.stdout_appends = true;
        o.cpus = cpus;
        result r = run(dispvop_bin, names, o);
        const std::string written = read_file(self);
        ASSERT_EQ(written.compare(0, original.size(), original), 0);
        r.out = written.substr(original.size());
        expect_same(r, expected, cpus.empty() ? "all CPUs" : "1 CPU");
        std::remove(self.c_str());
    }
}

// /dev/fd/N, /dev/stdin, /dev/stdout, /proc/self/fd/N and
// /proc/thread-self/fd/N, and links to them, among many files: each opens
// what it opens one file at a time
// (standard input and descriptor 3 are valid files here, 4 to 13 are not
// open), never a file the tool has open for another name. With unshare
// refused, as a container's default seccomp profile refuses it, and with
// close_range refused as well.
TEST_F(Limits, NamesThatReachDescriptors) {
    ASSERT_EQ(symlink("/dev/fd/3", path("link-3").c_str()), 0);
    ASSERT_EQ(symlink("/dev/fd/9", path("link-9").c_str()), 0);
    ASSERT_EQ(symlink("/proc/thread-self/fd/3", path("link-self-3").c_str()), 0);
    std::vector<std::string> names = valid(many);
    for (int n = 4; n <= 13; ++n)
        names[std::size_t(60 + 90 * (n - 4))] = "/dev/fd/" + std::to_string(n);
    const char *others[] = {"/dev/stdin", "/dev/stdout",           "/proc/self/fd/3",       "/dev/fd/0",
                            "link-3",     "link-9",                "/proc/thread-self/fd/0", "/proc/thread-self/fd/3",
                            "link-self-3", "/proc/thread-self/fd/9"};
    for (std::size_t i = 0; i < std::size(others); ++i)
        names[std::size_t(105 + 80 * i)] = others[i];
    run_options base = in_scratch();
    base.open_files = {{0, kinds_[1]}, {3, kinds_[2]}};
    const result expected = one_at_a_time(names, base);

    const struct {
        const char *what;
        std::vector<std::string> refuse;
    } rows[] = {
        {"allowed", {}},
        {"unshare refused", {"unshare"}},
        {"unshare and close_range refused", {"unshare", "close_range"}},
    };
    for (const auto &row : rows) {
        if (!row.refuse.empty() && !refusal_unavailable().empty())
            GTEST_SKIP() << row.what << ": " << refusal_unavailable();
        run_options o = base;
        o.refuse = row.refuse;
        expect_same(run(dispvop_bin, names, o), expected, row.what);
    }
}
