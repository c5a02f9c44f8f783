// The recipes of examples/ on a terminal: each name they list is shown
// with the bytes dispvop itself writes for it on the same terminal, so no
// name can erase a line, move the cursor or pass for another file's line.
// Into a pipe they list the names as their bytes.
#include "files.h"
#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace dispvop::fixture;
using namespace dispvop::test;

namespace {

const std::string examples = std::string(SOURCE_DIR) + "/examples/";
const std::string build_dir = DISPVOP_BUILD_DIR;

// Each name that could fool a line stands beside the file whose line it
// could pass for, or erase: a complete file beside an incomplete one of
// the name it mimics, and the other way round.
struct file {
    std::string name;
    bool complete;
};
const file files[] = {
    {"a-backup.part", false},
    {"b\x1B[1A\x1B[2K\rb.part", false}, // up a line, erase it, then its own
    {"backup.part", false},
    {"zz\rbackup.part", true}, // shows as "backup.part" if printed raw
    {"done.part", false},
    {"x\ndone.part", true},          // a line end: not listed, named on stderr
    {"c\\033[2Kd.part", true},       // a backslash, which could fake an escape
    {"\x9B" "2Kc1.part", false},     // a C1 control as one byte
    {"\xC2\x9B" "2Kc1.part", false}, // and in UTF-8
    {"ab.part", false},
    {"a\xE2\x81\xA0" "b.part", true}, // a word joiner between a and b
    {"trap.part", false},
    {"\xE2\x80\x8F" "trap.part", true}, // a right-to-left mark
    {"r\xC3\xA9sum\xC3\xA9.part", true}, // letters in UTF-8
};

class Recipes : public ::testing::Test {
protected:
    void SetUp() override {
        if (emulated())
            GTEST_SKIP() << "the recipes start dispvop from PATH, which a cross build cannot run natively";
        for (const file &f : files) {
            block_fields b = valid_for(5000);
            b.bcnt = 1000;
            b.restored = f.complete ? std::vector<unsigned>{1, 2, 3, 4, 5, 6} : std::vector<unsigned>{1, 2};
            ASSERT_TRUE(write_file(scratch_.path(f.name), 5000, make_block(b))) << f.name;
            names_.push_back(f.name);
        }
    }

    run_options options(const char *locale, bool tty, const std::string &path) const {
        run_options o;
        o.out = tty ? stdout_to::terminal : stdout_to::capture;
        o.err_terminal = tty;
        o.cwd = scratch_.dir().string();
        o.env = {std::string("LC_ALL=") + locale, "PATH=" + path + ":/usr/bin:/bin"};
        return o;
    }

    // What dispvop writes for each name before its colon on a terminal: its
    // terminal output with the report, as a pipe gets it, taken off.
    std::map<std::string, std::string> shown_by_dispvop(const char *locale) const {
        std::map<std::string, std::string> shown;
        for (const std::string &name : names_) {
            const result tty = run(dispvop_bin, {name}, options(locale, true, build_dir));
            const result pipe = run(dispvop_bin, {name}, options(locale, false, build_dir));
            const std::string report = pipe.out.substr(name.size());
            EXPECT_EQ(pipe.out.substr(0, name.size()), name);
            EXPECT_GT(tty.out.size(), report.size()) << name;
            EXPECT_EQ(tty.out.substr(tty.out.size() - report.size()), report) << name;
            shown[name] = tty.out.substr(0, tty.out.size() - report.size());
        }
        return shown;
    }

    result recipe(const char *script, const char *locale, bool tty, const std::string &path = build_dir) const {
        std::vector<std::string> args = {examples + script};
        args.insert(args.end(), names_.begin(), names_.end());
        return run("/bin/sh", args, options(locale, tty, path));
    }

    scratch_dir scratch_{"dispvop-recipes"};
    std::vector<std::string> names_;
};

// No byte that moves the cursor or clears the screen, and no character
// that prints nothing: only line ends and what dispvop lets through.
void expect_inert(const std::string &text, const std::string &what) {
    for (const unsigned char c : text)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << what << " writes byte " << unsigned(c);
    for (const char *hidden : {"\xC2\x9B", "\xE2\x81\xA0", "\xE2\x80\x8F"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << what << " writes an invisible character";
}

TEST_F(Recipes, ShowNamesOnATerminalAsDispvopDoes) {
    for (const char *locale : {"C.UTF-8", "C"}) {
        std::map<std::string, std::string> shown = shown_by_dispvop(locale);
        std::string incomplete, complete, complete_err;
        for (const file &f : files) {
            const bool line_end = f.name.find('\n') != std::string::npos;
            if (line_end)
                incomplete += shown[f.name] + ": not judged: the name holds a line end, shown as \\012\n";
            else if (!f.complete)
                incomplete += shown[f.name] + ": missing volumes 3, 4, 5, 6\n";
            if (f.complete && line_end)
                complete_err += "complete.sh: complete, not listed as its name holds a line end: " + shown[f.name] +
                                "\n";
            else if (f.complete)
                complete += shown[f.name] + "\n";
        }
        // The table's own claims, so that both sides cannot drift together
        // into showing a name raw.
        EXPECT_EQ(shown["zz\rbackup.part"], "zz\\015backup.part") << locale;
        EXPECT_EQ(shown["x\ndone.part"], "x\\012done.part") << locale;
        EXPECT_EQ(shown["c\\033[2Kd.part"], "c\\134033[2Kd.part") << locale;
        EXPECT_EQ(shown["r\xC3\xA9sum\xC3\xA9.part"], locale == std::string("C")
                                                          ? "r\\303\\251sum\\303\\251.part"
                                                          : "r\xC3\xA9sum\xC3\xA9.part");

        const result in = recipe("incomplete.sh", locale, true);
        EXPECT_EQ(in.out, incomplete) << locale;
        EXPECT_EQ(in.err, "") << locale;
        EXPECT_EQ(in.status, 0) << locale;
        expect_inert(in.out, std::string("incomplete.sh, LC_ALL=") + locale);

        const result co = recipe("complete.sh", locale, true);
        EXPECT_EQ(co.out, complete) << locale;
        EXPECT_EQ(co.err, complete_err) << locale;
        EXPECT_EQ(co.status, 0) << locale;
        expect_inert(co.out + co.err, std::string("complete.sh, LC_ALL=") + locale);
    }
}

// A name with a line end, listed by incomplete.sh as not judged: on a
// terminal its line end as dispvop shows it, into a pipe as "?".
TEST_F(Recipes, ANameWithALineEndIsNotJudged) {
    const std::string name = "done.part\nbackup.part";
    block_fields b = valid_for(5000);
    b.bcnt = 1000;
    ASSERT_TRUE(write_file(scratch_.path(name), 5000, make_block(b)));
    for (const bool tty : {true, false}) {
        run_options o = options("C.UTF-8", tty, build_dir);
        const result r = run("/bin/sh", {examples + "incomplete.sh", name}, o);
        EXPECT_EQ(r.out, tty ? "done.part\\012backup.part: not judged: the name holds a line end, shown as \\012\n"
                             : "done.part?backup.part: not judged: the name holds a line end, shown as ?\n")
            << (tty ? "terminal" : "pipe");
        EXPECT_EQ(r.status, 0);
    }
}

// Into a pipe every name goes out as its bytes, whatever the locale.
TEST_F(Recipes, PipesGetTheNamesAsTheirBytes) {
    for (const char *locale : {"C.UTF-8", "C"}) {
        std::string complete;
        for (const file &f : files)
            if (f.complete && f.name.find('\n') == std::string::npos)
                complete += f.name + "\n";
        const result co = recipe("complete.sh", locale, false);
        EXPECT_EQ(co.out, complete) << locale;
        EXPECT_EQ(co.status, 0) << locale;
    }
}

// A dispvop without the helper beside it: on a terminal the recipes list
// nothing rather than names as their bytes; into a pipe they need none.
TEST_F(Recipes, WithoutTheHelperATerminalGetsNoName) {
    const std::string bin = scratch_.path("bin");
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(dispvop_bin, bin + "/dispvop");
    for (const char *script : {"incomplete.sh", "complete.sh"}) {
        const result tty = recipe(script, "C.UTF-8", true, bin);
        EXPECT_EQ(tty.out, "") << script;
        EXPECT_NE(tty.err.find("cannot show names on a terminal"), std::string::npos) << script << ": " << tty.err;
        EXPECT_EQ(tty.status, 2) << script;
        const result pipe = recipe(script, "C.UTF-8", false, bin);
        EXPECT_NE(pipe.out, "") << script;
        EXPECT_EQ(pipe.status, 0) << script;
    }
}

// The helper's own output, like the tool's, is checked: a full disk is
// an error, not a shorter list.
TEST_F(Recipes, HelperReportsAFailedWrite) {
    run_options o;
    o.out = stdout_to::dev_full;
    // The second name is more than a buffer's worth, written at once.
    const result r = run(build_dir + "/libexec/dispvop/show-names", {"a", std::string(20000, 'b')}, o);
    EXPECT_EQ(r.err, "show-names: write error: No space left on device\n");
    EXPECT_EQ(r.status, 2);
}

} // namespace
