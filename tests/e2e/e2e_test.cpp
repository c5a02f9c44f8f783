// The built dispvop on files written by the test: standard output byte for
// byte, standard error and the exit status exactly.
#include "control.h"
#include "files.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {


class E2E : public ::testing::Test {
protected:
    std::string path(const std::string &name) const { return scratch_.path(name); }

    // The files of this test's directory a run opened, in record order:
    // not what the tool reads of /proc and /sys to see what it may use.
    std::vector<std::string> opened_here(const std::vector<call> &record) const {
        std::vector<std::string> files = opened(record);
        const std::string dir = scratch_.dir().string() + "/";
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&dir](const std::string &f) { return f.rfind(dir, 0) != 0; }),
                    files.end());
        return files;
    }

    // A valid file with a data area of `data` bytes; returns its path.
    std::string valid(const std::string &name, std::int32_t data, block_fields f) {
        // Both length fields are overwritten with `data`, so a test that needs them to disagree
        // with the real length sets them itself and calls write_file directly. The fields come by
        // value: the caller's copy is untouched.
        f.fsize = f.id_block_offset = data;
        // EXPECT, not ASSERT: an ASSERT macro returns without a value, which a function returning
        // a string cannot do.
        EXPECT_TRUE(write_file(path(name), data, make_block(f)));
        return path(name);
    }

    std::string bytes(const std::string &name, const std::string &content) {
        // The length is passed along with the pointer, so content with NUL bytes in it is written
        // whole and an empty string gives an empty file.
        EXPECT_TRUE(write_bytes(path(name), content.data(), content.size()));
        return path(name);
    }

    // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
    // bound to what scratch_.dir() returns.
    scratch_dir scratch_{"dispvop-e2e"};
    const fs::path &dir_ = scratch_.dir();
};

// The lengths are left for the caller to set, by valid() or by hand. With bcnt, the length decides
// how many volumes a report lists: length / bcnt + 1 in the cases below.
block_fields named(const char *name, std::int32_t bcnt, std::vector<unsigned> restored) {
    block_fields f;
    f.fname = name83(name);
    f.bcnt = bcnt;
    f.restored = std::move(restored);
    return f;
}

// Starts right after the program's name, because the banner opens with the name the program was
// invoked by and repeats it in the usage line.
const std::string banner_tail = "  Ver. 0.02\n"
                                "Reports the volumes restored so far into intermediate vop files.\n"
                                "Files are only read, never changed.\n"
                                "\n"
                                "Usage:\n";

} // namespace

TEST_F(E2E, NoArgumentsPrintsBanner) {
    const result r = run(dispvop_bin, {});
    EXPECT_EQ(r.out, dispvop_bin + banner_tail + " " + dispvop_bin + " filename(s)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);

    run_options empty;
    empty.empty_argv = true;
    const result e = run(dispvop_bin, {}, empty);
    EXPECT_EQ(e.out, "dispvop" + banner_tail + " dispvop filename(s)\n");
    EXPECT_EQ(e.status, 1);
}

TEST_F(E2E, MixedRunInCommandLineOrder) {
    // 4000 / 1000 + 1 makes five volumes; 1, 2 and 5 are restored, which leaves 3 and 4 for the
    // second list.
    const std::string a = valid("a.part", 4000, named("DISK.IMG", 1000, {1, 2, 5}));
    // With a bcnt of 0 no volume count can be worked out, so the report ends on its first line,
    // without the two lists.
    const std::string b = valid("b.part", 300, named("NOTES.", 0, {}));
    const std::string empty = bytes("empty", "");
    // As long as one block with no data before it, so it is the content, all zeros, that has to be
    // rejected and not the length.
    const std::string exact = bytes("exact", std::string(260, '\0'));
    std::string noise;
    for (int i = 0; i < 1000; ++i)
        noise += char(i * 37 + 11);
    // The noise is computed, not random, so a failure repeats. As 37 is odd, the bytes run through
    // all 256 values before they recur.
    const std::string garbage = bytes("garbage", noise);
    fs::create_directory(path("subdir"));
    const std::string missing = path("missing");

    // Failures stand first and in the middle, with valid files after them, to show that an error
    // does not end the run. A directory can be opened for reading but not read, hence its
    // different message.
    const result r = run(dispvop_bin, {missing, a, empty, exact, garbage, path("subdir"), b});
    EXPECT_EQ(r.out, missing + ": open error.\n" +
                         a + ": DISK.IMG  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                             "     restored volume(s) => 1, 2, 5\n"
                             " non restored volume(s) => 3, 4\n" +
                         empty + ": " + not_vop + exact + ": " + not_vop + garbage + ": " + not_vop +
                         path("subdir") + ": file read error.\n" +
                         b + ": NOTES.  (1999-03-05 12:34:56 <difference of time = 9:00:00>)"
                             "volume count unknown !!!\n");
    EXPECT_EQ(r.err, "");
    // The last file succeeds, yet the status is still 2: an earlier failure is remembered.
    EXPECT_EQ(r.status, 2);
}

TEST_F(E2E, ExitStatusZeroUnlessSomethingFailed) {
    const std::string a = valid("a.part", 1000, named("A.B", 500, {}));
    const std::string junk = bytes("junk", std::string(5000, 'x'));
    EXPECT_EQ(run(dispvop_bin, {a}).status, 0);
    // Answering "not an intermediate vop file." is not a failure.
    EXPECT_EQ(run(dispvop_bin, {junk, a, "/dev/null"}).status, 0);
    EXPECT_EQ(run(dispvop_bin, {a, path("nope")}).status, 2);
    EXPECT_EQ(run(dispvop_bin, {dir_.string()}).status, 2);
}

TEST_F(E2E, SameFileTwiceIsReportedTwice) {
    const std::string a = valid("a.part", 2000, named("TWICE.DAT", 1000, {3}));
    // 2000 / 1000 + 1 makes three volumes, of which the third is restored.
    const std::string one = a + ": TWICE.DAT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                                "     restored volume(s) => 3\n"
                                " non restored volume(s) => 1, 2\n";
    const result r = run(dispvop_bin, {a, a});
    EXPECT_EQ(r.out, one + one);
    EXPECT_EQ(r.status, 0);
}

TEST_F(E2E, HyphenLeadingArgumentsAreFileNames) {
    run_options here;
    // The names must reach the tool with their hyphen first, so they are given relative to the
    // scratch directory and not as full paths.
    here.cwd = dir_.string();
    const result missing = run(dispvop_bin, {"-h", "--", "-"}, here);
    EXPECT_EQ(missing.out, "-h: open error.\n--: open error.\n-: open error.\n");
    EXPECT_EQ(missing.status, 2);

    // Created after the first run, so the same argument is seen first as a missing file and then
    // as a valid one.
    valid("-h", 1000, named("DASH.H", 2000, {1}));
    const result found = run(dispvop_bin, {"-h"}, here);
    // 1000 / 2000 + 1 makes one volume, and it is restored. The second heading is still printed,
    // with its trailing space and nothing after it.
    EXPECT_EQ(found.out, "-h: DASH.H  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                         "     restored volume(s) => 1\n"
                         " non restored volume(s) => \n");
    EXPECT_EQ(found.status, 0);
}

TEST_F(E2E, SparseFilesPastThirtyTwoBits) {
    // The largest data area the fields can describe: accepted.
    block_fields max = named("HUGE.BIN", 1, {});
    // INT32_MAX with a bcnt of 1 gives far more than 250 volumes, so the report says so in place
    // of the lists. The file is still accepted, and the status stays 0.
    max.fsize = max.id_block_offset = INT32_MAX;
    ASSERT_TRUE(write_file(path("max"), INT32_MAX, make_block(max), true));

    // 2^31 + 10 bytes of data with a block claiming that length (wrapped).
    const std::int64_t over = (std::int64_t(1) << 31) + 10;
    block_fields wrapped = named("OVER.BIN", 1, {});
    // 2147483658 wraps to -2147483638, what a tool computing the length in 32 bits would get too;
    // it would then find the block consistent.
    wrapped.fsize = wrapped.id_block_offset = std::int32_t(std::uint32_t(over));
    ASSERT_TRUE(write_file(path("over"), over, make_block(wrapped), true));

    // 4 GiB + 1260 bytes: cut to 32 bits the length would be 1260, and the
    // block at offset 1000 describes exactly that.
    const std::string four = path("four");
    ASSERT_TRUE(write_file(four, 1000, make_block(valid_for(1000))));
    // Growing the file adds zeros after the block and leaves the block at offset 1000. A tool
    // looking at the real end finds zeros there.
    ASSERT_EQ(truncate(four.c_str(), (off_t(1) << 32) + 1260), 0);

    const result r = run(dispvop_bin, {path("max"), path("over"), four});
    EXPECT_EQ(r.out, path("max") + ": HUGE.BIN  (1999-03-05 12:34:56 <difference of time = 9:00:00>)"
                                   "over 250 !!!\n" +
                         path("over") + ": " + not_vop + four + ": " + not_vop);
    EXPECT_EQ(r.status, 0);
}

TEST_F(E2E, WriteErrorsAreReported) {
    const std::string a = valid("a.part", 1000, named("A.B", 500, {}));
    const std::string record = path("record");
    const struct {
        stdout_to where;
        std::vector<std::string> args;
        const char *err;
        std::vector<std::string> opened; // files the tool opens
    } cases[] = {
        // A full device is seen only when written to.
        {stdout_to::dev_full, {a}, "dispvop: write error: No space left on device\n", {a}},
        {stdout_to::dev_full, {}, "dispvop: write error: No space left on device\n", {}},
        // A closed one before any file is opened: a file could take its
        // number, and would be examined for nobody.
        {stdout_to::closed, {a, a}, "dispvop: write error: Bad file descriptor\n", {}},
        {stdout_to::closed, {}, "dispvop: write error: Bad file descriptor\n", {}},
    };
    for (const auto &c : cases) {
        run_options o;
        o.out = c.where;
        o.env = faults().env(record);
        std::remove(record.c_str());
        const result r = run(dispvop_bin, c.args, o);
        EXPECT_EQ(r.err, c.err) << c.args.size();
        EXPECT_EQ(r.status, 2) << c.args.size();
        EXPECT_EQ(opened_here(read_record(record)), c.opened) << c.args.size();
    }
}

TEST_F(E2E, FilesAreNeverChanged) {
    const std::string a = valid("a.part", 3000, named("KEEP.ME", 1000, {2}));
    const std::string junk = bytes("junk", std::string(700, '\x01'));
    ASSERT_TRUE(age(a) && age(junk));
    const auto before_a = state_of(a), before_junk = state_of(junk);
    run_options o;
    o.env = faults().env(path("record"));
    run(dispvop_bin, {a, junk, a}, o);
    expect_unchanged(a, before_a);
    expect_unchanged(junk, before_junk);
    // Nor could they have been: every open was read-only.
    const std::vector<call> record = read_record(path("record"));
    std::vector<std::string> files = opened_here(record);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{a, a, junk}));
    for (const call &c : record)
        if (c.name == "open") {
            EXPECT_TRUE(c.read_only()) << c.path() << " opened with flags " << c.args.at(0);
        }
}

// The README shows what the example prints; it must stay true.
TEST_F(E2E, ReadmeExampleOutputIsWhatIsPrinted) {
    const std::string readme = read_file(std::string(SOURCE_DIR) + "/README.md");
    const std::string marker = "<!-- example-output -->\n```\n";
    const std::size_t start = readme.find(marker);
    ASSERT_NE(start, std::string::npos);
    const std::size_t body = start + marker.size();
    // Searched from the body on: the marker itself ends with a fence, which a search from `start`
    // would find first.
    const std::size_t end = readme.find("```", body);
    ASSERT_NE(end, std::string::npos);

    run_options in_source;
    // The report repeats the file's name as given, so the run uses the relative path shown in the
    // README.
    in_source.cwd = SOURCE_DIR;
    const result r = run(dispvop_bin, {"examples/backup.part"}, in_source);
    EXPECT_EQ(r.out, readme.substr(body, end - body));
    EXPECT_EQ(r.status, 0);
}

// The example file is made by the project's generator, not by hand.
TEST_F(E2E, ExampleFileComesFromGenerator) {
    // The script runs its first argument; under an emulator that is a
    // wrapper which starts the generator through it.
    std::string generator = MKVOP_BIN;
    if (emulated()) {
        // With exec the shell is replaced by the generator, whose exit status is then the
        // wrapper's own.
        std::string script = "#!/bin/sh\nexec";
        for (const std::string &w : command(MKVOP_BIN))
            script += " '" + w + "'";
        // The quoted "$@" hands on the arguments unsplit, even when a path holds spaces.
        script += " \"$@\"\n";
        generator = bytes("mkvop.sh", script);
        ASSERT_EQ(chmod(generator.c_str(), 0755), 0);
    }
    const result r = run("/bin/sh", {std::string(SOURCE_DIR) + "/examples/make-example.sh", generator,
                                     path("regenerated")});
    // Stops here with the script's errors, since comparing files after a failed run would tell
    // nothing.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("regenerated")), read_file(std::string(SOURCE_DIR) + "/examples/backup.part"));
}
