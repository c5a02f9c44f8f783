#include "escape.h"
#include "fixture.h"
#include "report.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

using namespace dispvop;

namespace {

// Runs with LC_CTYPE set to `locale`, then back to "C" as a test starts.
std::string visible_in(const char *locale, const std::string &name) {
    if (std::setlocale(LC_CTYPE, locale) == nullptr)
        ADD_FAILURE() << "no locale " << locale;
    std::string out = "x";
    append_visible(out, name.data(), name.size());
    std::setlocale(LC_CTYPE, "C");
    return out.substr(1);
}

} // namespace

TEST(Escape, EveryByteThatIsNotAPrintableCharacter) {
    const std::string same = "\x01"; // marks "unchanged" in the table
    const struct {
        const char *what;
        std::string name, utf8, c;
    } rows[] = {
        {"plain ASCII", "backup-1 (old).part", same, same},
        {"UTF-8 letters", "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", same,
         "r\\303\\251sum\\303\\251 \\346\\227\\245\\346\\234\\254"},
        {"title sequence", "a\x1B]2;T\x07", "a\\033]2;T\\007", "a\\033]2;T\\007"},
        {"line controls", "\t\n\r\b", "\\011\\012\\015\\010", "\\011\\012\\015\\010"},
        {"0 byte", std::string("a\0b", 3), "a\\000b", "a\\000b"},
        {"DEL", "\x7F", "\\177", "\\177"},
        {"8-bit CSI byte", "\x9B" "2J", "\\2332J", "\\2332J"},
        {"C1 CSI as UTF-8", "\xC2\x9B" "2J", "\\302\\2332J", "\\302\\2332J"},
        {"latin-1 letter", "\xE9t\xE9", "\\351t\\351", "\\351t\\351"},
        {"cut-off sequence", "ab\xE2\x80", "ab\\342\\200", "ab\\342\\200"},
        {"lead byte, then ASCII", "\xC3(", "\\303(", "\\303("},
        {"overlong slash", "\xC0\xAF", "\\300\\257", "\\300\\257"},
        {"surrogate", "\xED\xA0\x80", "\\355\\240\\200", "\\355\\240\\200"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\364\\220\\200\\200", "\\364\\220\\200\\200"},
        {"zero-width space", "a\xE2\x80\x8B" "b", "a\\342\\200\\213b", "a\\342\\200\\213b"},
        {"right-to-left mark", "\xE2\x80\x8F", "\\342\\200\\217", "\\342\\200\\217"},
        {"embedding", "\xE2\x80\xAA", "\\342\\200\\252", "\\342\\200\\252"},
        {"right-to-left override", "txt.\xE2\x80\xAE" "exe", "txt.\\342\\200\\256exe",
         "txt.\\342\\200\\256exe"},
        {"first isolate", "\xE2\x81\xA6", "\\342\\201\\246", "\\342\\201\\246"},
        {"pop isolate", "\xE2\x81\xA9", "\\342\\201\\251", "\\342\\201\\251"},
        {"byte order mark", "\xEF\xBB\xBF" "a", "\\357\\273\\277a", "\\357\\273\\277a"},
        {"Arabic letter mark", "\xD8\x9C", "\\330\\234", "\\330\\234"},
        {"paragraph separator", "\xE2\x80\xA9", "\\342\\200\\251", "\\342\\200\\251"},
        {"neighbours that print", "\xE2\x80\x90\xE2\x80\xB0\xE2\x81\xB0", same,
         "\\342\\200\\220\\342\\200\\260\\342\\201\\260"},
        {"backslash", "a\\033", "a\\134033", "a\\134033"},
    };
    for (const auto &row : rows) {
        const std::string utf8 = row.utf8 == same ? row.name : row.utf8;
        const std::string c = row.c == same ? row.name : row.c;
        EXPECT_EQ(visible_in("C.UTF-8", row.name), utf8) << row.what;
        EXPECT_EQ(visible_in("C", row.name), c) << row.what;
        EXPECT_LE(utf8.size(), visible_bytes_per_byte * row.name.size()) << row.what;
    }
}

// The names a run writes: bytes as they are unless main chose otherwise.
TEST(Escape, NamesAreRawUnlessShownVisibly) {
    fixture::block_fields f = fixture::valid_for(1000);
    f.fname = "\x9B" "2J\\\x7F\xFF\xFF\xFF\xFF\xFF\xFF";
    const IDBLOCK b = fixture::make_block(f);
    const std::string arg = "a\x1B[2K\r\xC3\xA9";

    std::string raw;
    append_name(raw, arg.data(), arg.size());
    disp_fname(b, raw);
    EXPECT_EQ(raw, arg + "\x9B" "2J\\\x7F\xFF\xFF\xFF.\xFF\xFF\xFF");

    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    show_names_visibly(true);
    std::string shown;
    append_name(shown, arg.data(), arg.size());
    disp(b, shown);
    show_names_visibly(false);
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(shown.substr(0, shown.find("  (")),
              "a\\033[2K\\015\xC3\xA9\\2332J\\134\\177\\377\\377\\377.\\377\\377\\377");
}
