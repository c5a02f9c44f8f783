/*
 * Checks how the little-endian fields of an ID block are decoded, and which blocks
 * is_intermediate() accepts for a given data length. The decoding tests run tables of raw bytes
 * against expected values. The acceptance tests start from a block the fixture builds to be valid
 * for some length, then change either the block or the length passed with it, so that a refusal
 * can be traced to that one difference.
 */
#include "fixture.h"
#include "idblock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

using namespace dispvop;
using dispvop::fixture::make_block;
using dispvop::fixture::valid_for;

namespace {

// Reaches the block by byte offset, for changes that no single field names; unsigned char may
// alias an object of any type.
unsigned char *bytes(IDBLOCK &b) { return reinterpret_cast<unsigned char *>(&b); }

} // namespace

TEST(Decode, Read32LeIsLittleEndianAndSigned) {
    const struct {
        // Four different bytes, as in 01 02 03 04, tell a wrong byte order apart, which a row of
        // equal bytes cannot.
        unsigned char b[4];
        std::int32_t want;
    } cases[] = {
        {{0xE8, 0x03, 0x00, 0x00}, 1000},
        {{0x01, 0x02, 0x03, 0x04}, 0x04030201},
        {{0xFF, 0xFF, 0xFF, 0x7F}, INT32_MAX},
        {{0x00, 0x00, 0x00, 0x80}, INT32_MIN},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read32le(c.b), c.want);
}

TEST(Decode, Dtime24BitTwosComplement) {
    const struct {
        // The sign is bit 23, so it has to be extended by hand: 90 7E 00 is 0x7E90 = 32400, while
        // 00 00 80 is -2^23.
        unsigned char b[3];
        std::int32_t want;
    } cases[] = {
        {{0x90, 0x7E, 0x00}, 32400},
        {{0xFF, 0xFF, 0x7F}, 8388607},
        {{0x00, 0x00, 0x80}, -8388608},
        {{0xFF, 0xFF, 0xFF}, -1},
        {{0x00, 0x00, 0x00}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read24le_signed(c.b), c.want);
}

TEST(Decode, DosTimeFieldByField) {
    const struct {
        // The first two bytes hold the time, the last two the date. 5C 64 is 0x645C: hours 12,
        // minutes 34, and 28 two-second units, hence 56. 65 26 is 0x2665: 19 years after 1980,
        // month 3, day 5. Values no calendar has, such as month 15 or second 62, come out as
        // stored.
        unsigned char t[4];
        dos_date_time want;
    } cases[] = {
        {{0x5C, 0x64, 0x65, 0x26}, {1999, 3, 5, 12, 34, 56}},
        {{0x00, 0x00, 0x00, 0x00}, {1980, 0, 0, 0, 0, 0}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {2107, 15, 31, 31, 63, 62}},
    };
    for (const auto &c : cases) {
        const dos_date_time d = decode_time(c.t);
        EXPECT_EQ(d.year, c.want.year);
        EXPECT_EQ(d.month, c.want.month);
        EXPECT_EQ(d.day, c.want.day);
        EXPECT_EQ(d.hours, c.want.hours);
        EXPECT_EQ(d.minutes, c.want.minutes);
        EXPECT_EQ(d.seconds, c.want.seconds);
    }
}

TEST(Accept, BuiltBlockIsValid) {
    const IDBLOCK b = make_block(valid_for(1000));
    // The block begins with the bytes of the template h; the first rows of the next test break
    // this match.
    EXPECT_EQ(std::memcmp(&b, h, sizeof h), 0);
    EXPECT_EQ(fsize(b), 1000);
    EXPECT_EQ(id_block_offset(b), 1000);
    EXPECT_TRUE(is_intermediate(b, 1000));
}

// Each row changes a valid block for a 1000-byte data area in one way.
TEST(Accept, EachRuleAlone) {
    const struct {
        const char *what;
        std::function<void(IDBLOCK &)> change;
        bool accepted;
    } cases[] = {
        {"template byte 0", [](IDBLOCK &b) { bytes(b)[0] ^= 1; }, false},
        {"template byte 15", [](IDBLOCK &b) { bytes(b)[15] = 0x21; }, false},
        {"reserved byte 16", [](IDBLOCK &b) { bytes(b)[16] = 1; }, false},
        {"reserved byte 31", [](IDBLOCK &b) { bytes(b)[31] = 0xFF; }, false},
        {"offset one more", [](IDBLOCK &b) { b.id_block_offset[0]++; }, false},
        {"offset one less", [](IDBLOCK &b) { b.id_block_offset[0]--; }, false},
        {"fsize one more", [](IDBLOCK &b) { b.header_copy.fsize[0]++; }, false},
        {"fsize one less", [](IDBLOCK &b) { b.header_copy.fsize[0]--; }, false},
        {"id text first byte", [](IDBLOCK &b) { b.id_block_id[0] = 'i'; }, false},
        {"id text last byte", [](IDBLOCK &b) { b.id_block_id[33] = 'E'; }, false},
        {"id text not ended", [](IDBLOCK &b) { bytes(b)[66] = ' '; }, false},
        {"id text cut short", [](IDBLOCK &b) { bytes(b)[65] = 0; }, false},
        {"bytes after the id text's end",
         [](IDBLOCK &b) { std::memset(bytes(b) + 67, 0xA5, 128 - 67); }, true},
        {"crc fields", [](IDBLOCK &b) { std::memset(bytes(b) + 160, 0xFF, 6); }, true},
        {"unexamined header fields",
         [](IDBLOCK &b) {
             std::memset(b.header_copy.line, 0xEE, 6);
             std::memset(b.header_copy.reserved, 0xEE, sizeof b.header_copy.reserved);
         },
         true},
        {"bcnt 0", [](IDBLOCK &b) { std::memset(b.header_copy.bcnt, 0, 4); }, true},
        {"whole table set", [](IDBLOCK &b) { std::memset(b.sequence_number_table, 0xFF, 32); }, true},
    };
    for (const auto &c : cases) {
        // A new block for each row keeps one row's change from reaching the next.
        IDBLOCK b = make_block(valid_for(1000));
        c.change(b);
        // The length stays 1000, so an offset or fsize of 1001 or 999 disagrees with it.
        EXPECT_EQ(is_intermediate(b, 1000), c.accepted) << c.what;
    }
}

TEST(Accept, NoDataAreaNeverAccepted) {
    // A perfect block with fsize and offset 0 is still only a block.
    const IDBLOCK b = make_block(valid_for(0));
    // Both fields agree with the length here, so only a rule on the length itself can refuse the
    // block.
    EXPECT_FALSE(is_intermediate(b, 0));
    EXPECT_FALSE(is_intermediate(b, -260));
}

TEST(Accept, LengthsComparedAtFullWidth) {
    // The largest data area a signed 32-bit field can describe.
    EXPECT_TRUE(is_intermediate(make_block(valid_for(INT32_MAX)), INT32_MAX));
    // 2^31 + 10 bytes: the fields can only hold the wrapped value.
    const std::int64_t big = (std::int64_t(1) << 31) + 10;
    // The fields hold -2147483638, which would equal the length if that were cut to 32 bits too.
    EXPECT_FALSE(is_intermediate(make_block(valid_for(std::int32_t(std::uint32_t(big)))), big));
    // 4 GiB + 1000 bytes looks like 1000 bytes when cut to 32 bits.
    EXPECT_FALSE(is_intermediate(make_block(valid_for(1000)), (std::int64_t(1) << 32) + 1000));
}
