// Builds ID blocks and intermediate files from named fields, for the tests,
// the example file, the benchmark and the fuzz corpus.
#ifndef DISPVOP_FIXTURE_H
#define DISPVOP_FIXTURE_H

#include "idblock.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dispvop::fixture {

struct block_fields {
    std::int32_t fsize = 1000;
    std::int32_t id_block_offset = 1000;
    std::int32_t bcnt = 500;
    // The 11 raw bytes of fname; see name83() for a NAME.EXT form.
    std::string fname = "REPORT  TXT";
    // MS-DOS time word then date word, as stored: 1999-03-05 12:34:56.
    std::array<unsigned char, 4> time{0x5C, 0x64, 0x65, 0x26};
    unsigned char tstamp = tstamp_has_dtime;
    std::int32_t dtime = 32400;
    // Volume numbers (1 to 256) whose table bit is set.
    std::vector<unsigned> restored;
};

// Fields for a valid block in front of a data area of `data_length` bytes.
block_fields valid_for(std::int32_t data_length);

// The block of the longest report: WIDE.DAT, a data area of 1992 bytes in
// volumes of 8 (250 volumes), every other one restored.
block_fields widest();

// The 260 bytes of a block with these fields; everything not named is as a
// valid block has it (template, id text, zeros).
IDBLOCK make_block(const block_fields &f);

// "REPORT.TXT" as the 11 bytes of fname: base and extension space-padded.
std::string name83(const std::string &dotted);

// MS-DOS packed date and time, stored order (time word, then date word).
std::array<unsigned char, 4> dos_time(unsigned year, unsigned month, unsigned day,
                                      unsigned hours, unsigned minutes, unsigned seconds);

// Writes `data_length` bytes of data area, then `block`. A sparse file is
// made with ftruncate, so even a data area of gigabytes takes no disk.
// Returns false (errno set) on failure.
bool write_file(const std::string &path, std::int64_t data_length, const IDBLOCK &block,
                bool sparse = false);
// The same into a descriptor open for writing, at its start, which is
// left open.
bool write_file(int fd, std::int64_t data_length, const IDBLOCK &block, bool sparse = false);

// Writes exactly these bytes.
bool write_bytes(const std::string &path, const void *data, std::size_t size);

} // namespace dispvop::fixture

#endif
