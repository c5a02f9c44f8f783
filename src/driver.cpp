#include "driver.h"

#include "report.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Files of 2 GiB and more are measured and read at full width. On 32-bit
// hosts off_t has 64 bits only with the large-file define the build sets.
static_assert(sizeof(off_t) * CHAR_BIT == 64, "off_t is not 64 bits: build with _FILE_OFFSET_BITS=64");

namespace dispvop {

namespace {

// Once a process has a second thread, the C library's pread and close
// are cancellation points that update the calling thread's cancellation
// state twice a call, atomically. No thread of this tool is ever
// cancelled, so where the kernel's calls take the C library's arguments
// as they are (a 64-bit offset in one register), they are made directly.
#if defined(__LP64__)
ssize_t read_at(int fd, void *buf, std::size_t n, off_t offset) { return syscall(SYS_pread64, fd, buf, n, offset); }
int close_fd(int fd) { return int(syscall(SYS_close, fd)); }
#else
ssize_t read_at(int fd, void *buf, std::size_t n, off_t offset) { return pread(fd, buf, n, offset); }
int close_fd(int fd) { return close(fd); }
#endif

} // namespace

void usage(const char *name, std::string &out) {
    // Linux hands a program run with an empty argument vector an empty
    // argv[0]; both get the tool's own name.
    if (name == nullptr || *name == '\0')
        name = "dispvop";
    out += name;
    out += "  Ver. 0.02\n"
           "Reports the volumes restored so far into intermediate vop files.\n"
           "Files are only read, never changed.\n"
           "\n"
           "Usage:\n"
           " ";
    out += name;
    out += " filename(s)\n";
}

std::optional<std::int64_t> filelength(int fd, file_id *id) {
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        return std::nullopt;
    if (id != nullptr)
        *id = file_id{st.st_dev, st.st_ino};
    return std::int64_t(st.st_size);
}

outcome read_id_block(int fd, IDBLOCK &b, const file_id *output) {
    file_id id;
    const std::optional<std::int64_t> length = filelength(fd, &id);
    if (!length)
        return outcome::read_error;
    if (output != nullptr && id.dev == output->dev && id.ino == output->ino)
        return outcome::is_output;
    const std::int64_t data_length = *length - std::int64_t(id_block_length);
    if (data_length <= 0)
        return outcome::not_intermediate;

    auto *p = reinterpret_cast<unsigned char *>(&b);
    std::size_t got = 0;
    while (got < id_block_length) {
        const ssize_t n = read_at(fd, p + got, id_block_length - got, off_t(data_length) + off_t(got));
        if (n > 0) {
            got += std::size_t(n);
        } else if (n == 0) {
            // The file ended before its status said it would.
            return outcome::read_error;
        } else if (errno != EINTR) {
            return errno == ESPIPE ? outcome::seek_error : outcome::read_error;
        }
    }
    return is_intermediate(b, data_length) ? outcome::accepted : outcome::not_intermediate;
}

verdict examine_fd(int fd, std::string &out, const file_id *output) {
    IDBLOCK b;
    const outcome o = read_id_block(fd, b, output);
    bool ok = true;
    switch (o) {
    case outcome::is_output:
        // The file is examined again where it is read; this open and its
        // close are not the file's outcome.
        return verdict::is_output;
    case outcome::accepted:
        disp(b, out);
        break;
    case outcome::not_intermediate:
        out += "not an intermediate vop file.\n";
        break;
    case outcome::seek_error:
        out += "seek error.\n";
        ok = false;
        break;
    case outcome::read_error:
        out += "file read error.\n";
        ok = false;
        break;
    }
    if (close_fd(fd) != 0) {
        out += close_error_message;
        ok = false;
    }
    return ok ? verdict::ok : verdict::failed;
}

namespace {

// Flags the compiler can see in each call: with fortified headers, open
// with flags it cannot check becomes a checking call of another name.
constexpr int open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

int open_file(const char *name, bool follow_link) {
    return follow_link ? open(name, open_flags) : open(name, open_flags | O_NOFOLLOW);
}

// Through openat2, which the C library does not wrap.
int open_file_no_magic(const char *name) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = open_flags | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    return int(syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how));
#else
    (void)name;
    errno = ENOSYS;
    return -1;
#endif
}

bool magic_links_refusable() {
#ifdef SYS_openat2
    // A size too small for any open_how: a kernel that has the call
    // refuses it with EINVAL before it looks at anything else, and opens
    // nothing; one without it, a filter or an emulator give ENOSYS or
    // EPERM.
    open_how how{};
    return syscall(SYS_openat2, AT_FDCWD, "/", &how, std::size_t(0)) < 0 && errno == EINVAL;
#else
    return false;
#endif
}

bool examine_file(const char *name, std::string &out, const file_id *output, bool *is_output) {
    const int fd = open_file(name);
    if (fd < 0) {
        out += open_error_message;
        return false;
    }
    if (output == nullptr)
        return examine_fd(fd, out);
    // Standard output's own file is read here too, at its turn.
    const verdict v = examine_fd(fd, out, output);
    *is_output = v == verdict::is_output;
    return *is_output ? examine_fd(fd, out) : v == verdict::ok;
}

} // namespace dispvop
