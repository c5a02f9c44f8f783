/*
 * Turns a block_fields into the raw bytes of an IDBLOCK and writes them behind a data area.
 * valid_for() and widest() supply sets of fields, name83() and dos_time() the stored forms of a
 * name and a time, and make_block() encodes them without judging them, so that a caller can build
 * inconsistent blocks too. Both forms of write_file() end in the one that takes a descriptor.
 */
#include "fixture.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace dispvop::fixture {

namespace {

// The first 32 bytes of every ID block and its id text, written out here
// rather than taken from the tool, so that a wrong byte there shows.
const unsigned char block_template[32] = {
    0x00, 0x01, 0x00, 0x02, 0x20, 0x00, 0x60, 0x00, 0x80, 0x00, 0x60, 0x00, 0xE0, 0x00, 0x20, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
const char block_id_text[] = "ID block for multi volume vop file";

// Shifts give little-endian bytes on any host; a negative value is stored as two's complement, -2
// as FE FF FF FF.
void put32le(unsigned char *p, std::int32_t value) {
    const auto v = std::uint32_t(value);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped.
bool write_all(int fd, const unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0)
            return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

} // namespace

block_fields valid_for(std::int32_t data_length) {
    block_fields f;
    // The block directly follows the data, so its offset equals the data's length.
    f.fsize = data_length;
    f.id_block_offset = data_length;
    return f;
}

block_fields widest() {
    block_fields w = valid_for(1992);
    w.fname = name83("WIDE.DAT");
    w.bcnt = 8;
    for (unsigned v = 1; v <= 250; v += 2)
        w.restored.push_back(v);
    return w;
}

IDBLOCK make_block(const block_fields &f) {
    IDBLOCK b;
    std::memset(&b, 0, sizeof b);
    std::memcpy(&b, block_template, sizeof block_template);
    // The text goes in without its terminating zero.
    std::memcpy(b.id_block_id, block_id_text, sizeof block_id_text - 1);
    HEADER_COPY &c = b.header_copy;
    put32le(c.fsize, f.fsize);
    put32le(c.bcnt, f.bcnt);
    put32le(b.id_block_offset, f.id_block_offset);
    // A short name is padded with spaces, a long one cut to the field.
    std::memset(c.fname, ' ', sizeof c.fname);
    std::memcpy(c.fname, f.fname.data(), std::min(f.fname.size(), sizeof c.fname));
    std::memcpy(c.time, f.time.data(), sizeof c.time);
    c.tstamp = f.tstamp;
    // Only the low 24 bits are stored: 32400 is 0x7E90 and becomes 90 7E 00.
    const auto d = std::uint32_t(f.dtime);
    c.dtime[0] = static_cast<unsigned char>(d);
    c.dtime[1] = static_cast<unsigned char>(d >> 8);
    c.dtime[2] = static_cast<unsigned char>(d >> 16);
    // Volume 1 is bit 0 of byte 0, volume 10 bit 1 of byte 1. Numbers outside the table are
    // dropped.
    for (unsigned n : f.restored)
        if (n >= 1 && n <= 8 * sequence_number_table_length)
            b.sequence_number_table[(n - 1) / 8] |= static_cast<unsigned char>(1u << ((n - 1) % 8));
    return b;
}

std::string name83(const std::string &dotted) {
    const std::size_t dot = dotted.find('.');
    std::string base = dotted.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : dotted.substr(dot + 1);
    // resize() pads and cuts alike.
    base.resize(fname_base_length, ' ');
    ext.resize(fname_length - fname_base_length, ' ');
    return base + ext;
}

std::array<unsigned char, 4> dos_time(unsigned year, unsigned month, unsigned day,
                                      unsigned hours, unsigned minutes, unsigned seconds) {
    // Seconds are kept in steps of two: 12:34:56 packs to 0x645C, and 12:34:57 to the same.
    const unsigned t = hours << 11 | minutes << 5 | seconds / 2;
    const unsigned d = (year - 1980) << 9 | month << 5 | day;
    return {static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
            static_cast<unsigned char>(d), static_cast<unsigned char>(d >> 8)};
}

bool write_file(const std::string &path, std::int64_t data_length, const IDBLOCK &block,
                bool sparse) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write_file(fd, data_length, block, sparse);
    // close() comes first, so that the descriptor is released even after a failed write.
    return close(fd) == 0 && ok;
}

bool write_file(int fd, std::int64_t data_length, const IDBLOCK &block, bool sparse) {
    bool ok = true;
    if (sparse) {
        // ftruncate() does not move the file offset; without the lseek() the block would land at
        // the start.
        ok = ftruncate(fd, off_t(data_length)) == 0 && lseek(fd, off_t(data_length), SEEK_SET) >= 0;
    } else {
        // A recognisable data area; its contents are never examined.
        unsigned char chunk[4096];
        for (std::size_t i = 0; i < sizeof chunk; ++i)
            chunk[i] = static_cast<unsigned char>(i * 7 + 1);
        // The last chunk may be partial: 5000 bytes go out as 4096 and 904, and left ends below
        // zero.
        for (std::int64_t left = data_length; ok && left > 0; left -= std::int64_t(sizeof chunk))
            ok = write_all(fd, chunk, std::size_t(std::min<std::int64_t>(left, sizeof chunk)));
    }
    return ok && write_all(fd, reinterpret_cast<const unsigned char *>(&block), sizeof block);
}

bool write_bytes(const std::string &path, const void *data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, static_cast<const unsigned char *>(data), size);
    return close(fd) == 0 && ok;
}

} // namespace dispvop::fixture
