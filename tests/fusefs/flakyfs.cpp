// flakyfs: a FUSE file system for the tests that passes the files of one
// directory through, and reports a write-back error as NFS and FUSE do:
// once, at the next close after the write. The first flush of a file after
// its first write fails with EIO; every other flush succeeds, so a close
// that takes the error from its file leaves none for the closes after it.
// The error belongs to the file, not to a name: a file reached by two
// names (hard links, or a symbolic link to it) has one error, which a
// close through either name takes. Hard and symbolic links are served,
// and status is the link's own (lstat), as on a real file system; files
// show their backing inode numbers, so that two names of one file are one
// file to those who compare them. Every flush (each close of any
// descriptor of an open file) is logged, one line of the name it was
// opened by (through a symbolic link, the name the link leads to) and its
// result:
//
//     /out EIO
//     /out ok
//
// Files whose name begins with "slow" have every lookup, status request,
// open, read and flush delayed, as on a slow network share.
//
//   flakyfs BACKING_DIR MOUNTPOINT LOG [DELAY_US]     (default 1000 µs)
//
// Runs in the foreground until unmounted, or until SIGTERM, which unmounts.
// Nothing is cached by the kernel: entry, attribute and negative timeouts
// are 0, and every read and write goes to the file system (direct I/O).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

std::string backing;
long delay_us = 1000;
int log_fd = -1;

// Per file, by its backing device and inode: written, with its error not
// yet reported; then reported.
enum class error { none, pending, reported };
std::mutex lock;
std::map<std::pair<dev_t, ino_t>, error> errors;

// The error state of the file open as fi; null if its status cannot be had.
error *error_of(fuse_file_info *fi) {
    struct stat st {};
    if (fstat(int(fi->fh), &st) != 0)
        return nullptr;
    return &errors[{st.st_dev, st.st_ino}];
}

std::string real(const char *path) { return backing + path; }

void delay_if_slow(const char *path) {
    const char *base = std::strrchr(path, '/');
    if (std::strncmp(base ? base + 1 : path, "slow", 4) != 0)
        return;
    timespec ts{delay_us / 1000000, (delay_us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void *flaky_init(fuse_conn_info *, fuse_config *cfg) {
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->use_ino = 1;
    return nullptr;
}

int flaky_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    delay_if_slow(path);
    const int r = fi ? fstat(int(fi->fh), st) : lstat(real(path).c_str(), st);
    return r == 0 ? 0 : -errno;
}

// The kernel hands O_TRUNC to open itself (atomic truncation on open).
int open_as(const char *path, fuse_file_info *fi, int flags, mode_t mode) {
    const int fd = open(real(path).c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = std::uint64_t(fd);
    fi->direct_io = 1;
    return 0;
}

int flaky_open(const char *path, fuse_file_info *fi) {
    delay_if_slow(path);
    return open_as(path, fi, fi->flags & (O_ACCMODE | O_TRUNC | O_APPEND), 0);
}

int flaky_create(const char *path, mode_t mode, fuse_file_info *fi) {
    return open_as(path, fi, (fi->flags & (O_ACCMODE | O_TRUNC | O_APPEND | O_EXCL)) | O_CREAT, mode);
}

int flaky_truncate(const char *path, off_t size, fuse_file_info *fi) {
    const int r = fi ? ftruncate(int(fi->fh), size) : truncate(real(path).c_str(), size);
    return r == 0 ? 0 : -errno;
}

int flaky_read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    delay_if_slow(path);
    const ssize_t n = pread(int(fi->fh), buf, size, offset);
    return n < 0 ? -errno : int(n);
}

int flaky_write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    const ssize_t n = pwrite(int(fi->fh), buf, size, offset);
    if (n < 0)
        return -errno;
    const std::lock_guard<std::mutex> hold(lock);
    error *e = error_of(fi);
    if (e == nullptr)
        return -errno;
    if (*e == error::none)
        *e = error::pending;
    return int(n);
}

int flaky_flush(const char *path, fuse_file_info *fi) {
    delay_if_slow(path);
    const std::lock_guard<std::mutex> hold(lock);
    error *e = error_of(fi);
    if (e == nullptr)
        return -errno;
    const bool fail = *e == error::pending;
    if (fail)
        *e = error::reported;
    const std::string line = std::string(path) + (fail ? " EIO\n" : " ok\n");
    if (write(log_fd, line.data(), line.size()) != ssize_t(line.size()))
        return -EIO;
    return fail ? -EIO : 0;
}

int flaky_readlink(const char *path, char *buf, size_t size) {
    if (size == 0)
        return -EINVAL;
    const ssize_t n = readlink(real(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

// A symbolic link's target is kept as given, to be resolved on the mount.
int flaky_symlink(const char *target, const char *path) {
    return symlink(target, real(path).c_str()) == 0 ? 0 : -errno;
}

int flaky_link(const char *from, const char *to) {
    return link(real(from).c_str(), real(to).c_str()) == 0 ? 0 : -errno;
}

int flaky_release(const char *, fuse_file_info *fi) {
    close(int(fi->fh));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: flakyfs BACKING_DIR MOUNTPOINT LOG [DELAY_US]\n");
        return 2;
    }
    char *resolved = realpath(argv[1], nullptr);
    if (!resolved) {
        std::perror(argv[1]);
        return 2;
    }
    backing = resolved;
    std::free(resolved);
    log_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        std::perror(argv[3]);
        return 2;
    }
    if (argc == 5)
        delay_us = std::strtol(argv[4], nullptr, 10);

    fuse_operations ops{};
    ops.init = flaky_init;
    ops.getattr = flaky_getattr;
    ops.readlink = flaky_readlink;
    ops.symlink = flaky_symlink;
    ops.link = flaky_link;
    ops.open = flaky_open;
    ops.create = flaky_create;
    ops.truncate = flaky_truncate;
    ops.read = flaky_read;
    ops.write = flaky_write;
    ops.flush = flaky_flush;
    ops.release = flaky_release;
    char prog[] = "flakyfs", fg[] = "-f", o[] = "-o", opts[] = "fsname=flakyfs";
    char *args[] = {prog, argv[2], fg, o, opts, nullptr};
    return fuse_main(5, args, &ops, nullptr);
}
