// The built dispvop on names that are not ordinary files, on files that lie
// about their size, on a reader that goes away and on a descriptor limit far
// below the number of files: every outcome is one of the fixed messages,
// nothing hangs and no file is changed.
#include "control.h"
#include "files.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

const char open_error[] = "open error.\n";
const char read_error[] = "file read error.\n";

// What any of these runs may take at most; only a hang comes near it.
constexpr unsigned hang_limit = 120;

const std::string report = "HOSTILE.DAT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                           "     restored volume(s) => 2\n"
                           " non restored volume(s) => 1, 3\n";

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        block_fields f;
        f.fname = name83("HOSTILE.DAT");
        f.fsize = f.id_block_offset = 2000;
        f.bcnt = 1000;
        f.restored = {2};
        valid_ = path("v.part");
        ASSERT_TRUE(write_file(valid_, 2000, make_block(f)));
        ASSERT_TRUE(age(valid_));
    }

    std::string path(const std::string &name) const { return scratch_.path(name); }

    static run_options bounded() {
        run_options o;
        o.timeout = hang_limit;
        return o;
    }

    // Many files are examined by workers, each with an empty descriptor
    // table of its own; these rules of the fault library make them copy the
    // process's table and close the copies, as before Linux 5.9, or leave
    // every file to the calling thread, with no table of their own or no
    // thread at all.
    static constexpr const char *modes[] = {"", "close_range errno=ENOSYS",
                                            "close_range errno=EPERM\nunshare errno=EPERM",
                                            "pthread_create errno=EAGAIN"};
    static run_options in_mode(const char *mode) {
        run_options o = bounded();
        if (*mode != '\0')
            o.env = faults().rule(mode).env();
        return o;
    }

    scratch_dir scratch_{"dispvop-hostile"};
    const fs::path &dir_ = scratch_.dir();
    std::string valid_;
};

} // namespace

TEST_F(Hostile, NamesThatAreNotOrdinaryFiles) {
    std::string shm = "/dev/shm/dispvop-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(shm.data()), nullptr);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string link = path("link"), dangling = path("dangling");
    ASSERT_EQ(symlink(valid_.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), dangling.c_str()), 0);
    const std::string long_name(4000, 'x');
    // 4,000 bytes that name the valid file, seen from the temporary directory.
    std::string long_path;
    while (long_path.size() < 4000 - 6)
        long_path += "./";
    long_path += "v.part";
    ASSERT_EQ(long_path.size(), 4000u);

    const file_state before = state_of(valid_);
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string out;
        int status;
    } rows[] = {
        {"directory on disk", {SOURCE_DIR}, std::string(SOURCE_DIR) + ": " + read_error, 2},
        {"directory on tmpfs", {shm}, shm + ": " + read_error, 2},
        {"/dev/null", {"/dev/null"}, std::string("/dev/null: ") + not_vop, 0},
        {"/dev/zero", {"/dev/zero"}, std::string("/dev/zero: ") + not_vop, 0},
        // Opening must not wait for a writer: the next file is still reported.
        {"FIFO without writer", {fifo, valid_}, fifo + ": " + not_vop + valid_ + ": " + report, 0},
        {"symlink to a valid file", {link}, link + ": " + report, 0},
        {"dangling symlink", {dangling}, dangling + ": " + open_error, 2},
        {"4,000-byte name", {long_name}, long_name + ": " + open_error, 2},
        {"4,000-byte path", {long_path}, long_path + ": " + report, 0},
        {"empty argument", {""}, std::string(": ") + open_error, 2},
    };
    for (const auto &row : rows) {
        run_options o = bounded();
        o.cwd = dir_.string();
        const result r = run(dispvop_bin, row.args, o);
        EXPECT_EQ(r.out, row.out) << row.what;
        EXPECT_EQ(r.err, "") << row.what;
        EXPECT_EQ(r.status, row.status) << row.what << ", signal " << r.signal;
    }

    // All of them again and again in one run: enough files for every worker
    // to start and for the reordering window to fill and wrap many times.
    std::vector<std::string> all;
    std::string expected;
    for (int round = 0; round < 60; ++round) {
        for (const auto &row : rows) {
            all.insert(all.end(), row.args.begin(), row.args.end());
            expected += row.out;
        }
    }
    run_options o = bounded();
    o.cwd = dir_.string();
    const result r = run(dispvop_bin, all, o);
    EXPECT_TRUE(r.out == expected) << "output of " << all.size() << " names differs";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);
    expect_unchanged(valid_, before);
    fs::remove_all(shm);
}

TEST_F(Hostile, UnreadableFileIsAnOpenError) {
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root, where read permission is not enforced";
    ASSERT_EQ(chmod(valid_.c_str(), 0), 0);
    const result r = run(dispvop_bin, {valid_}, bounded());
    EXPECT_EQ(r.out, valid_ + ": " + open_error);
    EXPECT_EQ(r.status, 2);
}

// Attribute files under /sys report a size of 4096 but hold a few bytes: the
// block's offset lies past their end, so the read finds nothing.
TEST_F(Hostile, FileShorterThanItsStatus) {
    std::string shorter;
    for (const char *p : {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
                          "/sys/kernel/uevent_seqnum", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat st {};
        if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 260 &&
            read_file(p).size() + 260 <= std::size_t(st.st_size)) {
            shorter = p;
            break;
        }
    }
    if (shorter.empty())
        GTEST_SKIP() << "no file under /sys on this machine is shorter than its status claims";
    for (const std::size_t pairs : {1, 300}) {
        std::vector<std::string> args;
        std::string expected;
        for (std::size_t k = 0; k < pairs; ++k) {
            args.insert(args.end(), {shorter, valid_});
            expected += shorter + ": " + read_error + valid_ + ": " + report;
        }
        const result r = run(dispvop_bin, args, bounded());
        EXPECT_TRUE(r.out == expected) << pairs << " pairs";
        EXPECT_EQ(r.err, "") << pairs << " pairs";
        EXPECT_EQ(r.status, 2) << pairs << " pairs";
    }
}

// Far more output than a pipe holds, so writes go on after the reader left.
TEST_F(Hostile, ReaderThatGoesAway) {
    const struct {
        const char *trap;
        int status;
        const char *err;
    } cases[] = {
        {"", 128 + SIGPIPE, ""},
        {"trap '' PIPE;", 2, "dispvop: write error: Broken pipe\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {
            "-c", std::string("PATH=/usr/bin:/bin; ") + c.trap +
                      " \"$@\" | head -c 1 >/dev/null; exit \"${PIPESTATUS[0]}\"",
            "bash"};
        const std::vector<std::string> tool = command(dispvop_bin);
        args.insert(args.end(), tool.begin(), tool.end());
        args.insert(args.end(), 10000, valid_);
        const result r = run("/bin/bash", args, bounded());
        EXPECT_EQ(r.status, c.status) << c.trap;
        EXPECT_EQ(r.err, c.err) << c.trap;
    }
}

// Each file is closed before the next is opened, or, by workers, never more
// at once than descriptors are free: far more files than descriptors, all
// reported in order and none an open error, in every way of running.
TEST_F(Hostile, ManyFilesFewDescriptors) {
    const std::string junk = path("junk");
    ASSERT_TRUE(write_bytes(junk, std::string(700, 'j').data(), 700));
    fs::create_directory(path("d"));
    std::vector<std::string> args;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        const std::string p = path(name);
        // Links to a valid file, to a junk file and to a directory, so every
        // way out of a file (report, rejection, read error) is taken.
        switch (i % 3) {
        case 0:
            ASSERT_EQ(::link(valid_.c_str(), p.c_str()), 0);
            expected += p + ": " + report;
            break;
        case 1:
            ASSERT_EQ(::link(junk.c_str(), p.c_str()), 0);
            expected += p + ": " + not_vop;
            break;
        default:
            ASSERT_EQ(symlink(path("d").c_str(), p.c_str()), 0);
            expected += p + ": " + read_error;
        }
        args.push_back(p);
    }
    for (const char *mode : modes) {
        run_options o = in_mode(mode);
        o.max_files = 32;
        const result r = run(dispvop_bin, args, o);
        EXPECT_EQ(r.out.find(open_error), std::string::npos) << mode;
        EXPECT_TRUE(r.out == expected) << mode << ": output differs; first 200 bytes:\n" << r.out.substr(0, 200);
        EXPECT_EQ(r.err, "") << mode;
        EXPECT_EQ(r.status, 2) << mode;
    }
}

// At a descriptor limit that leaves one, two or five free (the dynamic
// loader needs one to start at all), many files in one run
// come out as they do in runs small enough to be examined one at a time.
TEST_F(Hostile, DescriptorLimitSameAsOneAtATime) {
    // The child has 0 to 2 and whatever the test runner left open without
    // close-on-exec: its first free descriptor is the lowest it lacks, and
    // one left open far above does not count against a limit below it.
    int hole = 3;
    for (int flags; (flags = fcntl(hole, F_GETFD)) >= 0 && (flags & FD_CLOEXEC) == 0;)
        ++hole;
    std::vector<std::string> args(600, valid_);
    for (std::size_t k = 0; k < args.size(); k += 7)
        args[k] = path("missing");
    for (const long spare : {1, 2, 5}) {
        const long limit = hole + spare;
        run_options o = bounded();
        o.max_files = limit;
        result serial;
        serial.status = 0;
        for (std::size_t k = 0; k < args.size(); k += 50) {
            const result part =
                run(dispvop_bin, {args.begin() + long(k), args.begin() + long(std::min(k + 50, args.size()))}, o);
            serial.out += part.out;
            serial.err += part.err;
            serial.status = std::max(serial.status, part.status);
        }
        for (const char *mode : modes) {
            run_options m = in_mode(mode);
            m.max_files = limit;
            const result whole = run(dispvop_bin, args, m);
            EXPECT_TRUE(whole.out == serial.out) << "spare " << spare << mode;
            EXPECT_EQ(whole.err, serial.err) << "spare " << spare << mode;
            EXPECT_EQ(whole.status, serial.status) << "spare " << spare << mode;
        }
    }
}
