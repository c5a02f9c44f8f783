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
#include <string_view>
#include <sys/types.h>

namespace dispvop {

// What the ID-block read of one file came to.
enum class outcome {
    accepted,         // an intermediate file; its report follows
    not_intermediate, // "not an intermediate vop file."
    seek_error,       // "seek error."
    read_error,       // "file read error."
    is_output,        // the file standard output writes to: not read here
};

// A file by its device and inode.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The usage banner, for an invocation name (null or empty when the
// argument vector is empty).
void usage(const char *name, std::string &out);

// The length in bytes of the open file `fd`, at full width. None when its
// status cannot be obtained, or when it is a directory, whose reported size
// says nothing about its contents and differs from one file system to the
// next. Where `id` is given, the file's device and inode go there.
std::optional<std::int64_t> filelength(int fd, file_id *id = nullptr);

// Reads the last 260 bytes of the open file `fd` into `b` and applies the
// acceptance rules. One positioned read, retried while it comes up short.
// When fd is the file `output`, nothing is read: is_output.
outcome read_id_block(int fd, IDBLOCK &b, const file_id *output = nullptr);

// What examining one open file came to.
enum class verdict {
    ok,
    failed,    // reading or closing failed; the message is appended
    is_output, // fd is the file `output`: nothing appended, nothing read,
               // and fd left open for the caller to close
};

// Appends the outcome of the open file `fd` to `out` (its report or a
// message), then closes fd. A file that is `output`, the file that
// standard output writes to, is left alone: what its last bytes are
// depends on how much of the output has been written, so it is read only
// where one file at a time reads it, by the thread that writes.
verdict examine_fd(int fd, std::string &out, const file_id *output);

// The same for a file that is not standard output's. False when reading
// or closing failed.
inline bool examine_fd(int fd, std::string &out) { return examine_fd(fd, out, nullptr) == verdict::ok; }

// The messages of a file that could not be opened and of a failed close,
// which ends a file's outcome.
constexpr std::string_view open_error_message = "open error.\n";
constexpr std::string_view close_error_message = " file close error !\n";

// Opens a file to be examined: read-only and non-blocking, so a FIFO
// without a writer or a terminal cannot stall the run. Without
// `follow_link`, a name whose last part is a symbolic link is not opened
// (ELOOP). -1 (errno set) when it cannot be opened.
int open_file(const char *name, bool follow_link = true);

// Opens a file to be examined on a worker's thread, as open_file(name,
// false), but a name that passes through a magic link anywhere in its
// path (/proc/self/fd/N/x, /dev/stdin/x, /proc/self/cwd/x) is not opened
// (ELOOP): such a link reaches the process's own descriptors, and so the
// files the writer has open, not what one file at a time would reach.
// -1 (errno set), and ENOSYS or EPERM where the kernel or a filter refuses
// such an open (see magic_links_refusable()).
int open_file_no_magic(const char *name);

// Whether open_file_no_magic() works here: a probe that opens nothing.
bool magic_links_refusable();

// Appends the outcome of the named file to `out`, without the name: its
// report or a message. False when the file could not be opened, measured,
// positioned, read or closed. Where `output` is given, *is_output tells
// whether the file was the one standard output writes to (it is read all
// the same).
bool examine_file(const char *name, std::string &out, const file_id *output = nullptr, bool *is_output = nullptr);

// The most that examine_file() appends: the longest report and the close
// message. Callers that keep a buffer of this capacity never reallocate.
constexpr std::size_t max_outcome = max_report_length + close_error_message.size() + 1;

} // namespace dispvop

#endif
