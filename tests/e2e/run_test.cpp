// The test runner itself: the time limit ends the whole process group, no
// process outlives a run, a terminal is a raw terminal, the child's
// environment is what the test gave it, and its limits, descriptors and
// refused system calls are the ones asked for.
#include "files.h"
#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

using namespace dispvop::test;

namespace {

// Whether the process is gone (or a zombie awaiting its new parent). A
// process that was sent SIGKILL may take a moment to die where it is not
// this process's to reap (qemu-user keeps no child subreaper): it is given
// some seconds.
bool gone(const std::string &pid) {
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        const std::size_t paren = line.rfind(')');
        if (paren != std::string::npos && line.compare(paren, 4, ") Z ") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

} // namespace

TEST(Runner, NoProcessOutlivesARun) {
    const struct {
        const char *what;
        const char *script;
        unsigned timeout;
        bool timed_out;
    } rows[] = {
        // The shell leaves a background process behind and exits.
        {"straggler", "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >&2", 0, false},
        // The shell waits for ever; the limit ends it and its background job.
        {"hang", "sleep 600 & echo $! >&2; wait", 1, true},
    };
    for (const auto &row : rows) {
        run_options o;
        o.timeout = row.timeout;
        const result r = run("/bin/sh", {"-c", row.script}, o);
        EXPECT_EQ(r.timed_out, row.timed_out) << row.what;
        if (row.timed_out)
            EXPECT_EQ(r.signal, SIGKILL) << row.what;
        else
            EXPECT_EQ(r.status, 0) << row.what;
        const std::string pid = first_line(r.err);
        ASSERT_FALSE(pid.empty()) << row.what;
        EXPECT_TRUE(gone(pid)) << row.what << ": process " << pid << " is still there";
    }
}

TEST(Runner, TerminalIsRawAndReadToTheEnd) {
    const std::string script = "test -t 1 || exit 3; printf 'a\\nb\\r\\n'; printf '%65536s' x";
    run_options tty;
    tty.out = stdout_to::terminal;
    const result t = run("/bin/sh", {"-c", script}, tty);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "a\nb\r\n" + std::string(65535, ' ') + "x");

    EXPECT_EQ(run("/bin/sh", {"-c", script}).status, 3) << "a pipe is no terminal";
}

// A child that writes more than a pipe holds, and nothing else, settles
// only in its wait for the reader; a slow reader still gets every byte.
// One that spins never settles within its time limit.
TEST(Runner, ChildSettlesAndIsReadSlowly) {
    child c("/bin/sh", {"-c", "printf '%300000s' x"});
    ASSERT_TRUE(c.settle()) << "not settled before it ended";
    const result r = c.wait_slowly(4096);
    EXPECT_EQ(r.out, std::string(299999, ' ') + "x");
    EXPECT_EQ(r.status, 0);

    run_options brief;
    brief.timeout = 1;
    child spin("/bin/sh", {"-c", "while :; do :; done"}, brief);
    EXPECT_FALSE(spin.settle());
}

TEST(Runner, ChildEnvironmentIsMinimal) {
    const struct {
        std::vector<std::string> env;
        std::string expected;
    } rows[] = {
        {{}, "LC_ALL=C\n"},
        {{"X=1"}, "X=1\nLC_ALL=C\n"},
        {{"LC_ALL=C.UTF-8", "Y=2"}, "LC_ALL=C.UTF-8\nY=2\n"},
    };
    for (const auto &row : rows) {
        run_options o;
        o.env = row.env;
        const result r = run("/usr/bin/env", {}, o);
        // A cross build adds the emulator's library prefix and, for a
        // big-endian target, its own locales.
        std::string out = r.out;
        for (const char *added : {"QEMU_LD_PREFIX=", "LOCPATH="})
            if (const std::size_t q = out.find(added); q != std::string::npos)
                out.erase(q, out.find('\n', q) + 1 - q);
        EXPECT_EQ(out, row.expected);
    }
}

TEST(Runner, ChildGetsLimitsAndDescriptors) {
    scratch_dir scratch("dispvop-runner");
    const std::string in = scratch.path("in"), three = scratch.path("three"), out = scratch.path("out");
    {
        std::ofstream(in) << "zero\n";
        std::ofstream(three) << "three\n";
        std::ofstream(out) << "left from before, longer than what is written\n";
    }
    run_options o;
    o.max_files = 50;
    o.no_aslr = true;
    o.open_files = {{0, in}, {3, three}};
    o.out = stdout_to::file;
    o.stdout_file = out;
    std::string script = "ulimit -n; cat /proc/self/personality; cat; cat <&3";
    std::string expected = "50\n00040000\nzero\nthree\n";
    // An emulated test runner asks qemu, which keeps these two for itself.
    if (!under_qemu()) {
        o.max_address_space = 300L << 20;
        o.max_stack = 1L << 20;
        script = "ulimit -v; ulimit -s; " + script;
        expected = "307200\n1024\n" + expected;
    }
    const result r = run("/bin/sh", {"-c", script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), expected);
}

// A refused unshare fails with EPERM, whether the harness or the refuse
// command installs the filter; allowed, it succeeds. unshare(1) with no
// option makes exactly that call, and it needs no privilege.
TEST(Runner, RefusedCallFailsWithEperm) {
    if (!refusal_unavailable().empty())
        GTEST_SKIP() << refusal_unavailable();
    const struct {
        const char *what;
        std::vector<std::string> refuse;
        std::string program;
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {"allowed", {}, "/usr/bin/unshare", {"true"}, 0},
        {"harness", {"unshare"}, "/usr/bin/unshare", {"true"}, 1},
        {"command", {}, REFUSE_BIN, {"close_range,unshare", "--", "/usr/bin/unshare", "true"}, 1},
    };
    for (const auto &row : rows) {
        run_options o;
        o.refuse = row.refuse;
        const result r = run(row.program, row.args, o);
        EXPECT_EQ(r.status, row.status) << row.what << ": " << r.err;
        const bool refused = r.err.find("Operation not permitted") != std::string::npos;
        EXPECT_EQ(refused, row.status != 0) << row.what << ": " << r.err;
    }
}
