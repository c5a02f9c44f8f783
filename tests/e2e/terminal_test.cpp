// Names from received files on a terminal: the argument and the 8.3 name
// are shown with \ooo escapes for every byte that is not part of a
// printable character of the locale, so no name can drive the terminal or
// pass for another. Into a pipe, every byte is written as it is.
#include "files.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

// What follows the 8.3 name in every report below.
const std::string report_tail = "  (1999-03-05 12:34:56 <difference of time = 9:00:00>)\n"
                                "     restored volume(s) => 1\n"
                                " non restored volume(s) => 2, 3\n";

const std::string same = "\x01"; // marks "as in the UTF-8 column"

struct row {
    const char *what;
    std::string name;  // the file's name, given as the argument
    std::string fname; // the 11 bytes of the 8.3 field
    std::string utf8;  // what precedes report_tail under LC_ALL=C.UTF-8
    std::string c;     // and under LC_ALL=C
};

const row rows[] = {
    {"plain ASCII", "backup-1 (old).part", "REPORT  TXT", "backup-1 (old).part: REPORT.TXT", same},
    {"UTF-8 names", "r\xC3\xA9sum\xC3\xA9.part", "\xC3\xA9t\xC3\xA9   TXT",
     "r\xC3\xA9sum\xC3\xA9.part: \xC3\xA9t\xC3\xA9.TXT",
     "r\\303\\251sum\\303\\251.part: \\303\\251t\\303\\251.TXT"},
    {"a line that passes for another", "a\x1B]2;PWNED-TITLE\x07\x1B[2K\rdone.part: OK.", "REPORT  TXT",
     "a\\033]2;PWNED-TITLE\\007\\033[2K\\015done.part: OK.: REPORT.TXT", same},
    {"C0 controls", "\x01\t\n\x1F", "A       B  ", "\\001\\011\\012\\037: A.B", same},
    {"DEL", "x\x7F", "X\x7F      \x7F  ", "x\\177: X\\177.\\177", same},
    {"C1 as a byte", "\x9B" "2J", "\x9B" "2J     \x85  ", "\\2332J: \\2332J.\\205", same},
    {"C1 in UTF-8", "\xC2\x9B" "2J", "\xC2\x9B" "2J    \xC2\x85 ", "\\302\\2332J: \\302\\2332J.\\302\\205",
     same},
    {"invalid UTF-8", "\xFF\xC3(\xE2\x80", "\xC0\xAF      \xED\xA0\x80",
     "\\377\\303(\\342\\200: \\300\\257.\\355\\240\\200", same},
    {"invisible and direction characters", "a\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xAA\xEF\xBB\xBF",
     "\xE2\x80\xAE\xE2\x81\xA6  \xE2\x81\xA9", "a\\342\\200\\213\\342\\200\\217\\342\\200\\252\\357\\273\\277: "
     "\\342\\200\\256\\342\\201\\246.\\342\\201\\251", same},
    {"backslash", "a\\033", "\\       \\  ", "a\\134033: \\134.\\134", same},
    {"8.3 name in a legacy code page", "cp850.part", "\x8E\x99\x9A     \x81  ",
     "cp850.part: \\216\\231\\232.\\201", same},
};

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        for (const row &r : rows) {
            block_fields f = valid_for(1000);
            f.fname = r.fname;
            f.restored = {1};
            ASSERT_TRUE(write_file(scratch_.path(r.name), 1000, make_block(f))) << r.what;
        }
    }

    result run_on(const row &r, stdout_to out, const char *locale) const {
        run_options o;
        o.out = out;
        o.cwd = scratch_.dir().string();
        o.env = {std::string("LC_ALL=") + locale};
        return run(dispvop_bin, {r.name}, o);
    }

    scratch_dir scratch_{"dispvop-terminal"};
};

// The raw bytes: the base name and extension of the field, as today.
std::string raw_head(const row &r) {
    const auto part = [](const std::string &s) { return s.substr(0, s.find_first_of(std::string(" \0", 2))); };
    return r.name + ": " + part(r.fname.substr(0, 8)) + "." + part(r.fname.substr(8));
}

} // namespace

TEST_F(Terminal, NamesAreShownWithEscapes) {
    for (const row &r : rows) {
        const std::string c = r.c == same ? r.utf8 : r.c;
        // A locale that is not installed leaves the C locale's view.
        const struct {
            const char *locale;
            const std::string &want;
        } runs[] = {{"C.UTF-8", r.utf8}, {"C", c}, {"xx_XX.UTF-8", c}};
        for (const auto &run : runs) {
            const result t = run_on(r, stdout_to::terminal, run.locale);
            EXPECT_EQ(t.out, run.want + report_tail) << r.what << ", LC_ALL=" << run.locale;
            EXPECT_EQ(t.status, 0) << r.what;
        }
    }
}

TEST_F(Terminal, PipesGetEveryByteAsItIs) {
    for (const row &r : rows) {
        for (const char *locale : {"C.UTF-8", "C"}) {
            const result p = run_on(r, stdout_to::capture, locale);
            EXPECT_EQ(p.out, raw_head(r) + report_tail) << r.what << ", LC_ALL=" << locale;
            EXPECT_EQ(p.status, 0) << r.what;
        }
    }
}

// The longest names a command line passes, every byte a control byte: on
// a terminal each byte is shown as four, and the entry still goes out
// whole, for a name on its own or among enough files for workers. 131,071
// bytes is the kernel's limit on one argument.
TEST_F(Terminal, LongestNamesOfControlBytes) {
    const row &plain = rows[0];
    for (const std::size_t length : {std::size_t(120000), std::size_t(128 * 1024 - 1)}) {
        std::string name, shown;
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned byte = 1 + i % 31;
            name += char(byte);
            shown += {'\\', char('0' + (byte >> 6)), char('0' + ((byte >> 3) & 7)), char('0' + (byte & 7))};
        }
        for (const std::size_t files : {std::size_t(1), std::size_t(100)}) {
            std::vector<std::string> args(files, plain.name);
            args[files / 2] = name;
            for (const stdout_to out : {stdout_to::terminal, stdout_to::capture}) {
                const bool tty = out == stdout_to::terminal;
                std::string expected;
                for (const std::string &a : args)
                    expected += a == name ? (tty ? shown : name) + ": open error.\n" : raw_head(plain) + report_tail;
                run_options o;
                o.out = out;
                o.cwd = scratch_.dir().string();
                o.env = {"LC_ALL=C.UTF-8"};
                const result r = run(dispvop_bin, args, o);
                const std::string what = std::to_string(length) + " bytes among " + std::to_string(files) +
                                         (tty ? " files, on a terminal" : " files, into a pipe");
                EXPECT_TRUE(r.out == expected) << what << ": output differs; " << r.out.size() << " bytes of "
                                               << expected.size();
                EXPECT_EQ(r.err, "") << what;
                EXPECT_EQ(r.status, 2) << what;
                EXPECT_EQ(r.signal, 0) << what;
            }
        }
    }
}
