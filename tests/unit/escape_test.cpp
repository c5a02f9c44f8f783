#include "escape.h"
#include "fixture.h"
#include "report.h"

#include <gtest/gtest.h>

#include <climits>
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
        {"word joiner", "a\xE2\x81\xA0" "b.part", "a\\342\\201\\240b.part", "a\\342\\201\\240b.part"},
        {"soft hyphen", "a\xC2\xAD" "b", "a\\302\\255b", "a\\302\\255b"},
        {"variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\\357\\270\\217",
         "\\342\\235\\244\\357\\270\\217"},
        {"Hangul filler", "\xE3\x85\xA4", "\\343\\205\\244", "\\343\\205\\244"},
        {"Arabic number sign, a format character that shows", "\xD8\x80" "1", "\\330\\2001", "\\330\\2001"},
        {"tag letter", "a\xF3\xA0\x81\x81", "a\\363\\240\\201\\201", "a\\363\\240\\201\\201"},
        {"look-alike Cyrillic letter", "b\xD0\xB0" "ckup", same, "b\\320\\260ckup"},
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

// Each range of the table: its first and last code point are invisible, the
// code points just outside it are not.
TEST(Escape, InvisibleRangesEndWhereTheyShould) {
    const struct {
        char32_t first, last;
    } ranges[] = {
        {0x00AD, 0x00AD},   // soft hyphen
        {0x034F, 0x034F},   // combining grapheme joiner
        {0x0600, 0x0605},   // Arabic number signs
        {0x061C, 0x061C},   // Arabic letter mark
        {0x06DD, 0x06DD},   // Arabic end of ayah
        {0x070F, 0x070F},   // Syriac abbreviation mark
        {0x0890, 0x0891},   // Arabic pound and piastre marks
        {0x08E2, 0x08E2},   // Arabic disputed end of ayah
        {0x115F, 0x1160},   // Hangul choseong and jungseong fillers
        {0x17B4, 0x17B5},   // Khmer inherent vowels
        {0x180B, 0x180F},   // Mongolian variation selectors, vowel separator
        {0x200B, 0x200F},   // zero-width space to right-to-left mark
        {0x202A, 0x202E},   // embeddings and overrides
        {0x2060, 0x206F},   // word joiner to nominal digit shapes, isolates
        {0x3164, 0x3164},   // Hangul filler
        {0xFE00, 0xFE0F},   // variation selectors
        {0xFEFF, 0xFEFF},   // byte order mark
        {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
        {0xFFF0, 0xFFFB},   // interlinear annotation marks, after unassigned ones
        {0x110BD, 0x110BD}, // Kaithi number sign
        {0x110CD, 0x110CD}, // Kaithi number sign above
        {0x13430, 0x1343F}, // Egyptian hieroglyph format controls
        {0x1BCA0, 0x1BCA3}, // shorthand format controls
        {0x1D173, 0x1D17A}, // musical symbol beams, ties, slurs, phrases
        {0xE0000, 0xE0FFF}, // tags and variation selectors 17 to 256
    };
    for (const auto &r : ranges) {
        EXPECT_TRUE(invisible(r.first)) << std::hex << unsigned(r.first);
        EXPECT_TRUE(invisible(r.last)) << std::hex << unsigned(r.last);
        EXPECT_FALSE(invisible(r.first - 1)) << std::hex << unsigned(r.first - 1);
        EXPECT_FALSE(invisible(r.last + 1)) << std::hex << unsigned(r.last + 1);
    }
    for (char32_t c : {char32_t(0), char32_t('a'), char32_t(0x0430), char32_t(0x10FFFF)})
        EXPECT_FALSE(invisible(c)) << std::hex << unsigned(c);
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

// Escaped in parts with room for a few characters at a time, as the output
// block takes a long name, a name comes out as it does whole: a part never
// ends inside a character, nor takes one that the part's end would cut off
// for a byte that forms no character.
TEST(Escape, PartsMakeTheWhole) {
    const std::string mix = std::string("r\xC3\xA9sum\xE6\x97\xA5 a\x1B]2;T\x07\\\xE2\x80\x8B\xC3(") +
                            "\xF0\x9F\x98\x80\xE2\x9D\xA4\xEF\xB8\x8F" + std::string("\0x", 2);
    // Every kind of character at many places in a part; cut off at the end.
    const std::string name = mix + mix + mix + mix + mix + "\xE2\x80";
    for (const char *locale : {"C.UTF-8", "C"}) {
        ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
        std::string whole(visible_bytes_per_byte * name.size(), '\0');
        whole.resize(std::size_t(put_visible(&whole[0], name.data(), name.size()) - whole.data()));
        for (std::size_t room = visible_bytes_per_byte * MB_LEN_MAX; room <= whole.size(); ++room) {
            std::string parts;
            std::mbstate_t state{};
            for (std::size_t i = 0; i < name.size();) {
                std::string part(room, '\0');
                char *p = &part[0];
                const std::size_t next = put_visible_part(p, p + room, name.data(), i, name.size(), state);
                ASSERT_GT(next, i) << locale << ", room " << room << ": no progress";
                parts.append(part.data(), std::size_t(p - part.data()));
                i = next;
            }
            EXPECT_EQ(parts, whole) << locale << ", room " << room;
        }
    }
    std::setlocale(LC_CTYPE, "C");
}
