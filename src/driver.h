// File access for one named file: open, length, reading the ID block,
// close, and the one-line outcome of each file.
#ifndef DISPVOP_DRIVER_H
#define DISPVOP_DRIVER_H

#include "idblock.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dispvop {

// What the ID-block read of one file came to.
enum class outcome {
    accepted,         // an intermediate file; its report follows
    not_intermediate, // "not an intermediate vop file."
    seek_error,       // "seek error."
    read_error,       // "file read error."
};

// The usage banner, for an invocation name (null or empty when the
// argument vector is empty).
void usage(const char *name, std::string &out);

// The length in bytes of the open file `fd`, at full width. None when its
// status cannot be obtained, or when it is a directory, whose reported size
// says nothing about its contents and differs from one file system to the
// next.
std::optional<std::int64_t> filelength(int fd);

// Reads the last 260 bytes of the open file `fd` into `b` and applies the
// acceptance rules. One positioned read, retried while it comes up short.
outcome read_id_block(int fd, IDBLOCK &b);

// Appends the outcome of the open file `fd` to `out` (its report or a
// message), then closes fd. False when reading or closing failed.
bool examine_fd(int fd, std::string &out);

// Opens a file to be examined: read-only and non-blocking, so a FIFO
// without a writer or a terminal cannot stall the run. -1 (errno set) when
// it cannot be opened.
int open_file(const char *name);

// Appends the outcome of the named file to `out`, without the name: its
// report or a message. False when the file could not be opened, measured,
// positioned, read or closed.
bool examine_file(const char *name, std::string &out);

// The most that examine_file() appends: the longest report and the close
// message. Callers that keep a buffer of this capacity never reallocate.
constexpr std::size_t max_outcome = max_report_length + sizeof " file close error !\n";

} // namespace dispvop

#endif
