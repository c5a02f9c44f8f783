/*
 * Checks the report text and the volume count against blocks built in memory, so no file is
 * opened. The helpers start from valid_for, change the fields under test, pass them through
 * make_block and hand the block to one of the disp functions, which append to the string they are
 * given. Two helpers then cut away the part of the text that a table does not care about. Expected
 * strings are exact, down to spaces and newlines, so a change of wording or padding in the report
 * shows up here.
 */
#include "fixture.h"
#include "report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace dispvop;
using dispvop::fixture::block_fields;
using dispvop::fixture::make_block;
using dispvop::fixture::valid_for;

namespace {

// Prints the name part alone. raw11 must hold at least fname_length bytes, because the memcpy
// reads that many whatever the string's size.
std::string fname_text(const std::string &raw11) {
    block_fields f = valid_for(1000);
    f.fname = raw11;
    IDBLOCK b = make_block(f);
    std::memcpy(b.header_copy.fname, raw11.data(), fname_length);
    std::string out;
    disp_fname(b, out);
    return out;
}

std::string date_time_text(const block_fields &f) {
    std::string out;
    disp_date_time(make_block(f), out);
    return out;
}

// Returns the text from the first '=' on. valid_for leaves tstamp at tstamp_has_dtime, so a
// difference is printed; if no '=' were there, substr would throw and the test would fail.
std::string dtime_text(std::int32_t seconds) {
    block_fields f = valid_for(1000);
    f.dtime = seconds;
    const std::string line = date_time_text(f);
    return line.substr(line.find('='));
}

std::string report(const block_fields &f) {
    std::string out;
    disp(make_block(f), out);
    return out;
}

// The text after the identity line, for a given count and table.
std::string volume_section(std::int32_t fsize, std::int32_t bcnt, std::vector<unsigned> restored) {
    block_fields f = valid_for(fsize);
    f.bcnt = bcnt;
    f.restored = std::move(restored);
    const std::string r = report(f);
    // ">)" closes the difference of time, and the 2 skips it. What follows starts with a newline
    // when lists are printed, but not when a message takes their place.
    return r.substr(r.find(">)") + 2);
}

// Both ends are included: numbers(2, 4) gives "2, 3, 4". A from above to gives an empty string.
std::string numbers(unsigned from, unsigned to) {
    std::string s;
    for (unsigned n = from; n <= to; ++n)
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    return s;
}

} // namespace

// The base (8 bytes) and the extension (3 bytes) each end at their first byte of 0x20 or less, and
// whatever follows in that part is dropped: "AB CDEFG" prints as "AB". The dot is printed even
// when both parts are empty. Bytes from 0x7F up are kept, so the comparison must not treat them as
// negative chars.
TEST(Name, EightThreeForms) {
    // Some literals are split because a hex escape would swallow a following letter such as A or
    // B. The row with NUL bytes gives its length, since otherwise the string would end at the
    // first NUL.
    const struct {
        std::string raw;
        std::string printed;
    } cases[] = {
        {"REPORT  TXT", "REPORT.TXT"},
        {"README     ", "README."},
        {"           ", "."},
        {"AB CDEFGTXT", "AB.TXT"},
        {"NAME    T X", "NAME.T"},
        {"ABCDEFGHIJK", "ABCDEFGH.IJK"},
        {"        TXT", ".TXT"},
        {std::string("AB\0CDEFGTX\0", 11), "AB.TX"},
        {"\x81\xFF" "A     \xE9" "X ", "\x81\xFF" "A.\xE9X"},
        {"A\x1F" "B     X\x7F" "Z", "A.X\x7F" "Z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fname_text(c.raw), c.printed) << c.raw;
}

// The fields are printed without a range check, so all zeros give month 0 and all ones give month
// 15 and minute 63. In the first row the time word is 0x645C: 12 hours, 34 minutes and 28
// two-second steps, hence 56.
TEST(DateTime, PrintedAsDecoded) {
    const struct {
        std::array<unsigned char, 4> time;
        const char *printed;
    } cases[] = {
        {{0x5C, 0x64, 0x65, 0x26}, "  (1999-03-05 12:34:56 "},
        {{0x00, 0x00, 0x00, 0x00}, "  (1980-00-00 00:00:00 "},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "  (2107-15-31 31:63:62 "},
    };
    for (const auto &c : cases) {
        block_fields f = valid_for(1000);
        f.time = c.time;
        // Only the leading part is compared, which keeps this test independent of the difference
        // of time.
        EXPECT_EQ(date_time_text(f).substr(0, std::strlen(c.printed)), c.printed);
    }
}

TEST(DateTime, SpecimenIdentityLine) {
    block_fields f = valid_for(1000);
    f.fname = fixture::name83("REPORT.TXT");
    std::string out;
    const IDBLOCK b = make_block(f);
    // Both calls append to the same string, so their order is the order on the line. The default
    // dtime of 32400 seconds gives the 9:00:00.
    disp_fname(b, out);
    disp_date_time(b, out);
    EXPECT_EQ(out, "REPORT.TXT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)");
}

// Hours, minutes and seconds come from division that truncates toward zero, so each non-zero part
// of a negative difference carries a minus: -5400 is -1 hour and -1800 seconds, printed as
// -1:-30:00. A zero part has no sign, and a sign counts toward the two-character width. The two
// largest rows are the limits of the 24-bit field.
TEST(DateTime, EachPartOfADifferenceHasItsOwnSign) {
    const struct {
        std::int32_t seconds;
        const char *printed;
    } cases[] = {
        {-18000, "= -5:00:00>)"},  {19800, "= 5:30:00>)"},     {-5400, "= -1:-30:00>)"},
        {-1800, "= 0:-30:00>)"},   {-1, "= 0:00:-1>)"},        {-65, "= 0:-1:-5>)"},
        {-3661, "= -1:-1:-1>)"},   {8388607, "= 2330:10:07>)"}, {-8388608, "= -2330:-10:-8>)"},
        {0, "= 0:00:00>)"},        {3599, "= 0:59:59>)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dtime_text(c.seconds), c.printed) << c.seconds;
}

TEST(DateTime, NoDifferenceRecorded) {
    // 0xFD has every bit set but 0x02, so a tstamp that is merely non-zero does not make a
    // difference appear.
    for (unsigned char tstamp : {0x00, 0x01, 0xFD}) {
        block_fields f = valid_for(1000);
        f.tstamp = tstamp;
        f.dtime = -1; // not read
        EXPECT_EQ(date_time_text(f), "  (1999-03-05 12:34:56 <difference of time is not available>)");
    }
}

// The quotient truncates toward zero before one is added, so an exact division still counts one
// more: 1000 / 500 + 1 is 3, and 1000 / -2000 + 1 is 1. INT32_MIN / -1 does not fit 32 bits, so
// the division has to be done in 64. A bcnt of 0 gives no count at all.
TEST(VolumeCount, FsizeOverBcntPlusOne) {
    const struct {
        std::int32_t fsize, bcnt;
        std::optional<std::int64_t> count;
    } cases[] = {
        {1000, 500, 3},
        {1001, 500, 3},
        {100000, 30000, 4},
        {1000, 2000, 1},
        {1000, -2000, 1},
        {1000, -1, -999},
        {1000, -1000, 0},
        {INT32_MAX, 1, std::int64_t(1) << 31},
        {INT32_MIN, -1, (std::int64_t(1) << 31) + 1},
        {1000, INT32_MIN, 1},
        {1000, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        block_fields f = valid_for(c.fsize);
        f.bcnt = c.bcnt;
        EXPECT_EQ(calc_max_division(make_block(f)), c.count) << c.fsize << " / " << c.bcnt;
    }
}

// Compares the whole report, identity line included. 100000 / 30000 + 1 makes 4 volumes, which the
// two lists share out between them.
TEST(Report, SpecimenReport) {
    block_fields f = valid_for(100000);
    f.fname = fixture::name83("REPORT.TXT");
    f.bcnt = 30000;
    f.restored = {1, 3};
    EXPECT_EQ(report(f), "REPORT.TXT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                         "     restored volume(s) => 1, 3\n"
                         " non restored volume(s) => 2, 4\n");
}

// Each volume from 1 to the count lands in exactly one list. A count of 0 or less still prints
// both headings, with nothing after them. With bcnt 1 the count is fsize + 1, so 249 and 250 sit
// on either side of the limit of 250 volumes.
TEST(Report, VolumeSections) {
    const struct {
        const char *what;
        std::int32_t fsize, bcnt;
        std::vector<unsigned> restored;
        std::string section;
    } cases[] = {
        {"count -999", 1000, -1, {1, 2}, "\n     restored volume(s) => \n non restored volume(s) => \n"},
        {"count 0", 1000, -1000, {1}, "\n     restored volume(s) => \n non restored volume(s) => \n"},
        {"count 1", 1000, 2000, {}, "\n     restored volume(s) => \n non restored volume(s) => 1\n"},
        {"bits beyond the count ignored", 1000, 500, {2, 4, 5, 200, 256},
         "\n     restored volume(s) => 2\n non restored volume(s) => 1, 3\n"},
        {"all restored", 1000, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         "\n     restored volume(s) => " + numbers(1, 11) + "\n non restored volume(s) => \n"},
        {"across a byte", 1600, 100, {8, 9, 17},
         "\n     restored volume(s) => 8, 9, 17\n non restored volume(s) => " + numbers(1, 7) +
             ", " + numbers(10, 16) + "\n"},
        {"250 listed", 249, 1, {},
         "\n     restored volume(s) => \n non restored volume(s) => " + numbers(1, 250) + "\n"},
        {"251 not listed", 250, 1, {}, "over 250 !!!\n"},
        {"2^31 not listed", INT32_MAX, 1, {}, "over 250 !!!\n"},
        {"bcnt 0", 1000, 0, {1}, "volume count unknown !!!\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(volume_section(c.fsize, c.bcnt, c.restored), c.section) << c.what;
}

// The table set byte by byte, not through the fixture: volume 1 is the
// lowest bit of the first byte, volume 9 the lowest of the second.
TEST(Report, TableBitsLeastSignificantFirst) {
    block_fields f = valid_for(1500);
    f.bcnt = 100; // 16 volumes
    // No restored volumes are given, so the table starts as zeros and the assignments below are
    // its whole content.
    IDBLOCK b = make_block(f);
    b.sequence_number_table[0] = 0x81; // volumes 1 and 8
    b.sequence_number_table[1] = 0x01; // volume 9
    b.sequence_number_table[2] = 0xFF; // 17 to 24, beyond the count
    std::string out;
    disp(b, out);
    EXPECT_EQ(out.substr(out.find(">)") + 2),
              "\n     restored volume(s) => 1, 8, 9\n non restored volume(s) => " + numbers(2, 7) + ", " +
                  numbers(10, 16) + "\n");
}

// The longest list that is printed. All 256 table bits are set, yet the list stops at 250, the
// count.
TEST(Report, AllOf250Restored) {
    std::vector<unsigned> all;
    for (unsigned n = 1; n <= 256; ++n)
        all.push_back(n);
    EXPECT_EQ(volume_section(249, 1, all),
              "\n     restored volume(s) => " + numbers(1, 250) + "\n non restored volume(s) => \n");
}
