// The ID block that ends an intermediate vop file, its field decoders and
// the rules by which a file is recognised as an intermediate file.
#ifndef DISPVOP_IDBLOCK_H
#define DISPVOP_IDBLOCK_H

#include <cstddef>
#include <cstdint>

namespace dispvop {

// An intermediate file of length L is a data area of L - 260 bytes followed
// by this 260-byte ID block. Every field is a byte array, so the record has
// no padding and the same layout on every host; numbers are assembled from
// their bytes, least significant first.
//
//  offset size  field                          content
//  ------ ----  -----------------------------  ------------------------------
//       0    2  id_block_size                  00 01  \.
//       2    2  id_block_version_number        00 02   |
//       4    2  id_block_id_offset             20 00   |  bytes 0-31 must
//       6    2  id_block_id_size               60 00   |  equal the header
//       8    2  header_copy_offset             80 00   |  template h
//      10    2  header_copy_size               60 00   |
//      12    2  sequence_number_table_offset   E0 00   |
//      14    2  sequence_number_table_size     20 00   |
//      16   16  reserved                       zeros  /
//      32   96  id_block_id                    "ID block for multi volume vop
//                                              file", then a 0 byte
//     128   96  header_copy                    HEADER_COPY, below
//     224   32  sequence_number_table          bitmap of restored volumes,
//                                              volume 1 = bit 0 of byte 0
//     256    4  id_block_offset                file offset of the block: L-260
//
// HEADER_COPY, offsets within the copy (add 128 for the block):
//
//       0    4  fsize      length of the data area: L - 260
//       4    2  line       \.
//       6    2  block       | not examined
//       8    1  byte        |
//       9    1  ibyte      /
//      10   11  fname      8.3 name without the dot, parts padded with spaces
//      21    1  janle      \.
//      22    1  os          | not examined
//      23    1  exttype    /
//      24    1  tstamp     bit 1 set: dtime holds a time difference
//      25    4  time       MS-DOS time word, then MS-DOS date word
//      29    3  dtime      time difference in seconds, signed 24-bit
//      32    2  fcrc16     \ not examined
//      34    4  fcrc32     /
//      38    4  bcnt       divisor of the volume count
//      42   54  reserved   not examined
struct HEADER_COPY {
    unsigned char fsize[4];
    unsigned char line[2];
    unsigned char block[2];
    unsigned char byte;
    unsigned char ibyte;
    unsigned char fname[11];
    unsigned char janle;
    unsigned char os;
    unsigned char exttype;
    unsigned char tstamp;
    unsigned char time[4];
    unsigned char dtime[3];
    unsigned char fcrc16[2];
    unsigned char fcrc32[4];
    unsigned char bcnt[4];
    unsigned char reserved[54];
};

struct IDBLOCK {
    unsigned char id_block_size[2];
    unsigned char id_block_version_number[2];
    unsigned char id_block_id_offset[2];
    unsigned char id_block_id_size[2];
    unsigned char header_copy_offset[2];
    unsigned char header_copy_size[2];
    unsigned char sequence_number_table_offset[2];
    unsigned char sequence_number_table_size[2];
    unsigned char reserved[16];
    unsigned char id_block_id[96];
    HEADER_COPY header_copy;
    unsigned char sequence_number_table[32];
    unsigned char id_block_offset[4];
};

constexpr std::size_t id_block_length = 260;
constexpr std::size_t header_template_length = 32;
constexpr std::size_t id_text_field_length = 96;
constexpr std::size_t sequence_number_table_length = 32;

constexpr std::size_t id_block_id_at = 32;
constexpr std::size_t header_copy_at = 128;
constexpr std::size_t sequence_number_table_at = 224;
constexpr std::size_t id_block_offset_at = 256;

// Offsets of the header copy's fields within the copy.
constexpr std::size_t fsize_at = 0;
constexpr std::size_t fname_at = 10;
constexpr std::size_t tstamp_at = 24;
constexpr std::size_t time_at = 25;
constexpr std::size_t dtime_at = 29;
constexpr std::size_t bcnt_at = 38;
constexpr std::size_t header_copy_length = 96;

constexpr std::size_t fname_length = 11;
constexpr std::size_t fname_base_length = 8;

// tstamp bit that says dtime holds a time difference.
constexpr unsigned char tstamp_has_dtime = 0x02;

static_assert(sizeof(HEADER_COPY) == header_copy_length);
static_assert(sizeof(IDBLOCK) == id_block_length);
static_assert(offsetof(IDBLOCK, id_block_id) == id_block_id_at);
static_assert(offsetof(IDBLOCK, header_copy) == header_copy_at);
static_assert(offsetof(IDBLOCK, sequence_number_table) == sequence_number_table_at);
static_assert(offsetof(IDBLOCK, id_block_offset) == id_block_offset_at);
static_assert(offsetof(HEADER_COPY, fsize) == fsize_at);
static_assert(offsetof(HEADER_COPY, fname) == fname_at);
static_assert(offsetof(HEADER_COPY, tstamp) == tstamp_at);
static_assert(offsetof(HEADER_COPY, time) == time_at);
static_assert(offsetof(HEADER_COPY, dtime) == dtime_at);
static_assert(offsetof(HEADER_COPY, bcnt) == bcnt_at);

// Bytes 0-31 of every ID block: the layout header and 16 reserved zeros.
extern const unsigned char h[header_template_length];

// The text at offset 32, ended by a 0 byte.
extern const char id_text[];

// Little-endian readers over raw bytes. A 32-bit value of 2^31 or more wraps
// to a negative number, as the fields are signed.
constexpr std::int32_t read32le(const unsigned char *p) {
    std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                      std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}

constexpr std::int32_t read24le_signed(const unsigned char *p) {
    std::int32_t v = std::int32_t(p[0]) | std::int32_t(p[1]) << 8 | std::int32_t(p[2]) << 16;
    return (v & 0x800000) ? v - 0x1000000 : v;
}

inline std::int32_t fsize(const IDBLOCK &b) { return read32le(b.header_copy.fsize); }
inline std::int32_t bcnt(const IDBLOCK &b) { return read32le(b.header_copy.bcnt); }
inline std::int32_t id_block_offset(const IDBLOCK &b) { return read32le(b.id_block_offset); }
inline std::int32_t dtime(const IDBLOCK &b) { return read24le_signed(b.header_copy.dtime); }
inline bool has_dtime(const IDBLOCK &b) { return (b.header_copy.tstamp & tstamp_has_dtime) != 0; }

// The MS-DOS date and time of `time`, field by field, without range checks.
struct dos_date_time {
    unsigned year, month, day, hours, minutes, seconds;
};

constexpr dos_date_time decode_time(const unsigned char *t) {
    return dos_date_time{
        (t[3] >> 1) + 1980u,
        (t[3] & 0x01u) * 8 + (t[2] >> 5),
        t[2] & 0x1Fu,
        unsigned(t[1] >> 3),
        (t[1] & 0x07u) * 8 + (t[0] >> 5),
        (t[0] & 0x1Fu) * 2,
    };
}

inline dos_date_time decode_time(const IDBLOCK &b) { return decode_time(b.header_copy.time); }

// Whether `b`, read from the last 260 bytes of a file whose data area is
// `data_length` bytes (L - 260), is a valid ID block: the header template,
// the block's own offset, the id text and the data-area size, in that order.
// The length is compared at full width, so no data area of 2^31 bytes or
// more is ever accepted.
bool is_intermediate(const IDBLOCK &b, std::int64_t data_length);

} // namespace dispvop

#endif
