// The generator the tests, the example and the fuzz corpus are made with:
// edge values land in the block exactly as make_block puts them, and a
// value a field cannot hold is refused with a message, writing no file.
#include "files.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

// MKVOP_BIN must expand to a string holding the generator's path; each test hands that path to
// run() and judges the outcome by exit status, messages and the file left behind.
const std::string mkvop_bin = MKVOP_BIN;

// Gives the expected block as raw bytes, so that one comparison covers the whole IDBLOCK rather
// than chosen fields. The length is passed explicitly because the block may hold zero bytes, at
// which a C string would end.
std::string block_bytes(const block_fields &f) {
    const dispvop::IDBLOCK b = make_block(f);
    return std::string(reinterpret_cast<const char *>(&b), sizeof b);
}

// The last `n` bytes of a file.
std::string read_tail(const std::string &path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    // The cast comes before the minus: n is unsigned, and negating it as it is would wrap to a
    // huge value. For n = 260 the read starts 260 bytes before the end.
    in.seekg(-std::streamoff(n), std::ios::end);
    std::string s(n, '\0');
    in.read(s.data(), std::streamsize(n));
    // A missing file, or one shorter than n, leaves the stream failed and gives "". That equals no
    // block, so the caller's comparison fails instead of passing on partial data.
    return in ? s : "";
}

} // namespace

// Each row pairs options with the block they must give. The row without options pins down the
// defaults: 1000 data bytes and the name REPORT.TXT.
TEST(Mkvop, EdgeValuesAreWrittenExactly) {
    scratch_dir scratch("dispvop-mkvop");
    // Builds a row's expected fields from the defaults plus one change, so each row also checks
    // that its option leaves the other fields alone. The parameter is auto because every lambda
    // passed in has a type of its own.
    const auto with = [](auto change) {
        block_fields f = valid_for(1000);
        f.fname = name83("REPORT.TXT");
        change(f);
        return f;
    };
    // The values sit on the limits of their fields. MS-DOS dates count years from 1980 in 7 bits,
    // so the last is 1980 + 127 = 2107, and 58 is the last even second. 2000 is a leap year by the
    // 400 rule, 2104 by the 4 rule. The --dtime limits are those of a signed 24-bit number, -2^23
    // and 2^23 - 1.
    const struct {
        std::vector<std::string> args;
        block_fields want;
    } rows[] = {
        {{}, with([](block_fields &) {})},
        {{"--time", "1980-01-01 00:00:00"}, with([](block_fields &f) { f.time = dos_time(1980, 1, 1, 0, 0, 0); })},
        {{"--time", "2107-12-31 23:59:58"},
         with([](block_fields &f) { f.time = dos_time(2107, 12, 31, 23, 59, 58); })},
        {{"--time", "2000-02-29 00:00:00"}, with([](block_fields &f) { f.time = dos_time(2000, 2, 29, 0, 0, 0); })},
        {{"--time", "2104-02-29 00:00:00"}, with([](block_fields &f) { f.time = dos_time(2104, 2, 29, 0, 0, 0); })},
        {{"--time", "2001-04-30 00:00:00"}, with([](block_fields &f) { f.time = dos_time(2001, 4, 30, 0, 0, 0); })},
        {{"--dtime", "-8388608"}, with([](block_fields &f) { f.dtime = -8388608; })},
        {{"--dtime", "8388607"}, with([](block_fields &f) { f.dtime = 8388607; })},
        {{"--bcnt", "-2147483648", "--fsize", "2147483647"},
         with([](block_fields &f) { f.bcnt = INT32_MIN, f.fsize = INT32_MAX; })},
        {{"--restored", "1,3-4,256"}, with([](block_fields &f) { f.restored = {1, 3, 4, 256}; })},
        {{"--restored", "1-256"},
         with([](block_fields &f) {
             // The range 1-256 must give the same list as naming each volume in ascending order,
             // both ends included.
             for (unsigned n = 1; n <= 256; ++n)
                 f.restored.push_back(n);
         })},
        {{"--name", "ABCDEFGH.XYZ"}, with([](block_fields &f) { f.fname = "ABCDEFGHXYZ"; })},
        {{"--name", "NOEXT"}, with([](block_fields &f) { f.fname = "NOEXT      "; })},
    };
    for (const auto &row : rows) {
        // Each row as --option VALUE and as --option=VALUE.
        std::vector<std::string> joined;
        // Options and values alternate, hence the step of two: the --bcnt and --fsize row becomes
        // two joined arguments. Writing i + 1 < size() keeps the empty row out of the loop, where
        // size() - 1 would wrap around.
        for (std::size_t i = 0; i + 1 < row.args.size(); i += 2)
            joined.push_back(row.args[i] + "=" + row.args[i + 1]);
        // The vector is taken by value so that the output path can be appended without changing
        // the row. The row without options simply runs twice.
        for (std::vector<std::string> args : {row.args, joined}) {
            args.push_back(scratch.path("f"));
            const result r = run(mkvop_bin, args);
            // All runs write the same path, so after a failed run the file of the run before could
            // still be there. Stopping here keeps that old file from being compared.
            ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
            const std::string file = read_file(scratch.path("f"));
            // 1000 data bytes and the 260-byte block make 1260. This has to be an ASSERT, since
            // substr(1000) below throws on a file shorter than 1000 bytes.
            ASSERT_EQ(file.size(), 1260u) << args[0];
            EXPECT_EQ(file.substr(1000), block_bytes(row.want)) << testing::PrintToString(args);
        }
    }
}

// A data area longer than the 32-bit size fields can record is written only
// when both are given; each is then recorded as given. Sparse, so that no
// gigabytes are written.
TEST(Mkvop, LongDataNeedsTheSizeFieldsGiven) {
    scratch_dir scratch("dispvop-mkvop");
    // One more than INT32_MAX, the largest value the signed 32-bit size and offset fields hold.
    const std::string over = "--data=2147483648";
    // The common start of the three refusals; each row adds just the options still missing, so
    // giving one of the two must shorten the advice to the other.
    const std::string hint = "mkvop: --data: 2147483648 is more than the recorded size and offset hold "
                             "(at most 2147483647): give ";
    // fsize and offset are looked at only in rows that write a file, so the refused rows leave
    // them 0. The last row records 3000000000 as its low 32 bits read as signed: 3000000000 -
    // 4294967296 = -1294967296.
    const struct {
        std::vector<std::string> args;
        std::string err; // empty: written
        std::int32_t fsize, offset;
    } rows[] = {
        {{"--data", "2147483647"}, "", INT32_MAX, INT32_MAX},
        {{over}, hint + "--fsize and --offset to record a value of your own\n", 0, 0},
        {{over, "--fsize", "7"}, hint + "--offset to record a value of your own\n", 0, 0},
        {{over, "--offset", "7"}, hint + "--fsize to record a value of your own\n", 0, 0},
        {{"--data", "3000000000", "--fsize", "-1294967296", "--offset=5"}, "", -1294967296, 5},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--sparse", scratch.path("f")});
        const result r = run(mkvop_bin, args);
        EXPECT_EQ(r.err, row.err) << testing::PrintToString(row.args);
        // A refused row ends here, as there is no block to compare. Its check that no file exists
        // relies on the removal at the end of each written row.
        if (!row.err.empty()) {
            EXPECT_EQ(r.status, 2);
            EXPECT_FALSE(std::filesystem::exists(scratch.path("f"))) << testing::PrintToString(row.args);
            continue;
        }
        ASSERT_EQ(r.status, 0);
        // valid_for(1000) serves only as the source of the remaining fields, although the data is
        // far longer. Size and offset are then replaced, so the row also checks that no other
        // field changes with --data.
        block_fields want = valid_for(1000);
        want.fname = name83("REPORT.TXT");
        want.fsize = row.fsize;
        want.id_block_offset = row.offset;
        // Only the tail is read: loading the whole file would take gigabytes of memory even though
        // it is sparse on disk.
        EXPECT_EQ(read_tail(scratch.path("f"), sizeof(dispvop::IDBLOCK)), block_bytes(want))
            << testing::PrintToString(row.args);
        // Without this, the next refused row would find this file and fail its check that nothing
        // was written.
        std::filesystem::remove(scratch.path("f"));
    }
}

// What the help says of --data 0: the block alone, no intermediate file.
TEST(Mkvop, DataZeroIsTheBlockAlone) {
    scratch_dir scratch("dispvop-mkvop");
    ASSERT_EQ(run(mkvop_bin, {"--data", "0", scratch.path("f")}).status, 0);
    EXPECT_EQ(std::filesystem::file_size(scratch.path("f")), sizeof(dispvop::IDBLOCK));
    // The block is valid but has no data before it, so the reading tool must turn the file down,
    // as the help says of this case.
    const result d = run(dispvop_bin, {scratch.path("f")});
    EXPECT_EQ(d.out, scratch.path("f") + ": not an intermediate vop file.\n");
    EXPECT_NE(run(mkvop_bin, {"--help"}).out.find("--data 0 writes the 260-byte ID block alone"), std::string::npos);
}

TEST(Mkvop, RefusesWhatAFieldCannotHold) {
    scratch_dir scratch("dispvop-mkvop");
    // err leaves out the "mkvop: " prefix and the newline, which the loop adds. The upper limit of
    // --data is 2^63 - 1 less 260, so that data and block together still fit a signed 64-bit size.
    // 2100 is no leap year, being divisible by 100 but not by 400. Second 59 is within range yet
    // refused, because the field counts 2-second steps. "--data=" does give a value, an empty one,
    // and so fails as a number, unlike "--bcnt" with nothing after it.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--data", "-1"}, "--data: -1 is out of range (0 to 9223372036854775547)"},
        {{"--data", "1e3"}, "--data: not a decimal number: '1e3'"},
        {{"--data", " 5"}, "--data: not a decimal number: ' 5'"},
        {{"--data", "0x10"}, "--data: not a decimal number: '0x10'"},
        {{"--bcnt", "2147483648"}, "--bcnt: 2147483648 is out of range (-2147483648 to 2147483647)"},
        {{"--fsize", "-2147483649"}, "--fsize: -2147483649 is out of range (-2147483648 to 2147483647)"},
        {{"--offset", "99999999999999999999"},
         "--offset: 99999999999999999999 is out of range (-2147483648 to 2147483647)"},
        {{"--dtime", "8388608"}, "--dtime: 8388608 is out of range (-8388608 to 8388607)"},
        {{"--dtime", "-8388609"}, "--dtime: -8388609 is out of range (-8388608 to 8388607)"},
        {{"--time", "1979-12-31 00:00:00"}, "--time: year 1979 is out of range (1980 to 2107)"},
        {{"--time", "2108-01-01 00:00:00"}, "--time: year 2108 is out of range (1980 to 2107)"},
        {{"--time", "2000-13-01 00:00:00"}, "--time: month 13 is out of range (1 to 12)"},
        {{"--time", "2000-00-01 00:00:00"}, "--time: month 0 is out of range (1 to 12)"},
        {{"--time", "2000-01-32 00:00:00"}, "--time: day 32 is out of range (1 to 31)"},
        {{"--time", "2000-02-30 00:00:00"}, "--time: day 30 is out of range for 2000-02 (1 to 29)"},
        {{"--time", "2001-02-29 00:00:00"}, "--time: day 29 is out of range for 2001-02 (1 to 28)"},
        {{"--time", "2100-02-29 00:00:00"}, "--time: day 29 is out of range for 2100-02 (1 to 28)"},
        {{"--time", "2001-04-31 00:00:00"}, "--time: day 31 is out of range for 2001-04 (1 to 30)"},
        {{"--time", "2001-11-31 00:00:00"}, "--time: day 31 is out of range for 2001-11 (1 to 30)"},
        {{"--time", "2000-01-01 24:00:00"}, "--time: hour 24 is out of range (0 to 23)"},
        {{"--time", "2000-01-01 00:60:00"}, "--time: minute 60 is out of range (0 to 59)"},
        {{"--time", "2000-01-01 00:00:60"}, "--time: second 60 is out of range (0 to 59)"},
        {{"--time", "2000-01-01 00:00:59"}, "--time: second 59 is odd (MS-DOS time counts 2-second steps)"},
        {{"--time", "2000-01-01"}, "--time: '2000-01-01' is not 'YYYY-MM-DD hh:mm:ss'"},
        {{"--time", "2000-01-01 00:00:00 x"}, "--time: '2000-01-01 00:00:00 x' is not 'YYYY-MM-DD hh:mm:ss'"},
        {{"--restored", "0"}, "--restored: 0 is out of range (1 to 256)"},
        {{"--restored", "250-257"}, "--restored: 257 is out of range (1 to 256)"},
        {{"--restored", "9-5"}, "--restored: 9-5 is not an ascending range"},
        {{"--restored", "1,,2"}, "--restored: '' is neither a volume number nor a range N-M"},
        {{"--restored", "1,"}, "--restored: the list ends in a comma"},
        {{"--restored", "-3"}, "--restored: '-3' is neither a volume number nor a range N-M"},
        {{"--restored", "1-2-3"}, "--restored: '1-2-3' is neither a volume number nor a range N-M"},
        {{"--name", "ABCDEFGHI.TXT"}, "--name: the base name of 'ABCDEFGHI.TXT' is longer than 8 bytes"},
        {{"--name", "A.TEXT"}, "--name: the extension of 'A.TEXT' is longer than 3 bytes"},
        {{"--name", "MY FILE.TX"}, "--name: 'MY FILE.TX' holds a byte of 0x20 or less, at which an 8.3 name ends"},
        {{"--name", "A.T\tX"}, "--name: 'A.T\tX' holds a byte of 0x20 or less, at which an 8.3 name ends"},
        {{"--name", " A"}, "--name: ' A' holds a byte of 0x20 or less, at which an 8.3 name ends"},
        {{"--seed", "3"}, "--seed is taken only with --set"},
        {{"--set", "2", "--name", "FOO.BAR"},
         "--name is not taken with --set: the files of a set have fields of their own"},
        {{"--data", "5", "--seed", "2", "--set", "2"},
         "--data is not taken with --set: the files of a set have fields of their own"},
        {{"--set", "1000001"}, "--set: 1000001 is out of range (0 to 1000000)"},
        {{"--seed", "-1"}, "--seed: -1 is out of range (0 to 9223372036854775807)"},
        {{"--bogus"}, "unknown option --bogus (mkvop --help lists them)"},
        {{"--bogus=1"}, "unknown option --bogus (mkvop --help lists them)"},
        {{"--data="}, "--data: not a decimal number: ''"},
        {{"--bcnt=1=2"}, "--bcnt: not a decimal number: '1=2'"},
        {{"--sparse=yes"}, "--sparse takes no value"},
        {{"--set=2", "--name=FOO.BAR"}, "--name is not taken with --set: the files of a set have fields of their own"},
        {{"--bcnt"}, "missing value after --bcnt"},
        {{"--no-dtime", "--dtime", "5"}, "--dtime and --no-dtime contradict each other: give one"},
        {{"--dtime=5", "--no-dtime"}, "--dtime and --no-dtime contradict each other: give one"},
    };
    for (const auto &row : rows) {
        // The path is appended last. In the row that ends in --bcnt it would be taken as that
        // option's value and hide the missing-value error, so that row goes without it.
        std::vector<std::string> args = row.args;
        // A value that is missing takes no path after it either.
        if (row.err.rfind("missing value", 0) != 0)
            args.push_back(scratch.path("f"));
        const result r = run(mkvop_bin, args);
        EXPECT_EQ(r.err, "mkvop: " + row.err + "\n") << testing::PrintToString(row.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(row.args);
        // No row may write, so one path serves them all without any removal between rows.
        EXPECT_FALSE(std::filesystem::exists(scratch.path("f"))) << testing::PrintToString(row.args);
    }
    // Kept out of the table because the loop would append an output path, the very thing this case
    // lacks.
    const result none = run(mkvop_bin, {});
    EXPECT_EQ(none.err, "mkvop: no output path (mkvop --help lists the options)\n");
    EXPECT_EQ(none.status, 2);
}

// Only a new file or an existing regular file is written. Any other file
// at the path, or a symbolic link as its last part, is refused with its
// kind named, before a byte is written; a FIFO with no reader is not
// waited on.
TEST(Mkvop, WritesOnlyANewOrARegularFile) {
    scratch_dir scratch("dispvop-mkvop");
    const std::string target = scratch.path("target");
    // The known content shows afterwards whether a write went through the link.
    ASSERT_TRUE(write_bytes(target, "keep", 4));
    std::filesystem::create_symlink(target, scratch.path("link"));
    // Opening this link for writing in the usual way would create "absent", which is why its
    // absence is checked after the loop.
    std::filesystem::create_symlink(scratch.path("absent"), scratch.path("dangling"));
    std::filesystem::create_directory(scratch.path("dir"));
    ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0644), 0);
    const std::string refused = "; mkvop writes only a new file or an existing regular file\n";
    const struct {
        std::string path, kind;
    } rows[] = {
        {scratch.path("link"), "a symbolic link"},
        {scratch.path("dangling"), "a symbolic link"},
        {scratch.path("dir"), "a directory"},
        {scratch.path("fifo"), "a FIFO"},
        {"/dev/null", "a device"},
    };
    for (const auto &row : rows) {
        run_options o;
        o.timeout = 60; // a FIFO waited on would hang: this ends it
        const result r = run(mkvop_bin, {row.path}, o);
        EXPECT_EQ(r.err, "mkvop: " + row.path + ": is " + row.kind + refused) << row.path;
        EXPECT_EQ(r.status, 2) << row.path;
        EXPECT_FALSE(r.timed_out) << row.path;
    }
    // The messages alone do not prove that nothing was touched: the link's target must keep its
    // content, the dangling link's target must not appear, and the directory must stay empty.
    // These checks come before the loop below, which overwrites target.
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(std::filesystem::exists(scratch.path("absent")));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path("dir")));
    // A regular file is replaced, a new one made.
    for (const std::string &path : {target, scratch.path("new")}) {
        // target held 4 bytes, so a size of exactly 1260 shows that it was replaced and not added
        // to.
        ASSERT_EQ(run(mkvop_bin, {path}).status, 0) << path;
        EXPECT_EQ(std::filesystem::file_size(path), 1260u) << path;
    }
    const result help = run(mkvop_bin, {"-h"});
    EXPECT_NE(help.out.find("or replaced if it is a regular file"), std::string::npos);
}

// "--" ends the options: a path that begins with "-" follows it.
TEST(Mkvop, DoubleDashEndsTheOptions) {
    scratch_dir scratch("dispvop-mkvop");
    run_options o;
    // The path must itself begin with "-", so it is given relative to the scratch directory;
    // scratch.path() would put a directory in front and leave "--" untested.
    o.cwd = scratch.dir().string();
    const result r = run(mkvop_bin, {"--bcnt", "100", "--", "-x.part"}, o);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    // bcnt differs from the default to show that options before "--" still take effect.
    block_fields want = valid_for(1000);
    want.fname = name83("REPORT.TXT");
    want.bcnt = 100;
    EXPECT_EQ(read_file(scratch.path("-x.part")).substr(1000), block_bytes(want));
    const result two = run(mkvop_bin, {"--", "a", "b"}, o);
    EXPECT_EQ(two.err, "mkvop: one output path only\n");
    EXPECT_EQ(two.status, 2);
    EXPECT_FALSE(std::filesystem::exists(scratch.path("a")));
}

// A set writes fields of its own: every option that sets a field of the one
// file is refused beside --set, and no directory is made.
TEST(Mkvop, SetTakesNoFieldOption) {
    scratch_dir scratch("dispvop-mkvop");
    // The first element of each entry is the option's name, which the expected message repeats;
    // the flags have no second element.
    const std::vector<std::string> options[] = {
        {"--data", "5"},   {"--fsize", "1"},  {"--offset", "1"},         {"--bcnt", "1"},
        {"--name", "A.B"}, {"--dtime", "1"},  {"--time", "2000-01-01 00:00:00"},
        {"--no-dtime"},    {"--sparse"},      {"--restored", "1"},
    };
    for (const auto &option : options) {
        std::vector<std::string> args = {"--set", "2"};
        args.insert(args.end(), option.begin(), option.end());
        args.push_back(scratch.path("set"));
        const result r = run(mkvop_bin, args);
        EXPECT_EQ(r.err, "mkvop: " + option[0] + " is not taken with --set: the files of a set have fields of their own\n");
        EXPECT_EQ(r.status, 2) << option[0];
        EXPECT_FALSE(std::filesystem::exists(scratch.path("set"))) << option[0];
    }
}

// The same seed makes the same valid files; another seed, others.
TEST(Mkvop, SetsFollowTheirSeed) {
    scratch_dir scratch("dispvop-mkvop");
    for (const char *dir : {"a", "b", "c"}) {
        // "a" and "b" share seed 7 and "c" gets 8, so a against b shows repeatability and a
        // against c shows that the seed matters.
        const result r = run(mkvop_bin, {"--set", "3", "--seed", dir[0] == 'c' ? "8" : "7", scratch.path(dir)});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The files are numbered from 0 in five digits, so a set of 3 ends at 00002; the check after
    // the loop makes sure there is no fourth.
    const char *const files[] = {"/00000.part", "/00001.part", "/00002.part"};
    for (const char *file : files) {
        const std::string a = read_file(scratch.path("a") + file);
        EXPECT_EQ(a, read_file(scratch.path("b") + file)) << file;
        EXPECT_NE(a, read_file(scratch.path("c") + file)) << file;
        // Equal files could be equally wrong, so the reading tool must also report volumes for
        // them instead of rejecting them.
        const result d = run(dispvop_bin, {scratch.path("a") + file});
        EXPECT_NE(d.out.find(" non restored volume(s) =>"), std::string::npos) << d.out;
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.path("a") + "/00003.part"));
}

TEST(Mkvop, HelpListsEveryOption) {
    const result r = run(mkvop_bin, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The newline and two spaces tie each match to the start of an option's own line, so a mention
    // elsewhere in the help does not count.
    for (const char *opt : {"--data N", "--fsize N", "--offset N", "--bcnt N", "--name NAME.EXT", "--time '",
                            "--dtime N", "--no-dtime", "--restored LIST", "--sparse", "--set N", "--seed S",
                            "-h, --help"})
        EXPECT_NE(r.out.find("\n  " + std::string(opt)), std::string::npos) << opt;
    const result h = run(mkvop_bin, {"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out);
}
