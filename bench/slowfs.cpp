// slowfs: a read-only FUSE file system that serves the files of one
// directory with every lookup (and status request), open and read delayed
// by a set time, as on a network share or a busy disk. For the benchmark's
// slow-storage section; needs libfuse3 (Debian libfuse3-dev).
//
//   slowfs BACKING_DIR MOUNTPOINT [DELAY_US]     (default 1000 µs)
//
// Runs in the foreground until unmounted. Nothing is cached by the kernel:
// entry, attribute and negative timeouts are 0 and every read goes to the
// file system (direct I/O). Up to 256 requests are served at once, so the
// file system itself is no limit on how many a client keeps in flight.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string backing;
long delay_us = 1000;

void delay() {
    timespec ts{delay_us / 1000000, (delay_us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void *slow_init(fuse_conn_info *, fuse_config *cfg) {
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    return nullptr;
}

int slow_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    delay();
    const int r = fi ? fstat(int(fi->fh), st) : lstat((backing + path).c_str(), st);
    if (r != 0)
        return -errno;
    st->st_mode &= ~mode_t(0222);
    return 0;
}

int slow_open(const char *path, fuse_file_info *fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    delay();
    const int fd = open((backing + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = std::uint64_t(fd);
    fi->direct_io = 1;
    return 0;
}

int slow_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    delay();
    const ssize_t n = pread(int(fi->fh), buf, size, offset);
    return n < 0 ? -errno : int(n);
}

int slow_release(const char *, fuse_file_info *fi) {
    close(int(fi->fh));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: slowfs BACKING_DIR MOUNTPOINT [DELAY_US]\n");
        return 2;
    }
    char *real = realpath(argv[1], nullptr);
    if (!real) {
        std::perror(argv[1]);
        return 2;
    }
    backing = real;
    std::free(real);
    if (argc == 4)
        delay_us = std::strtol(argv[3], nullptr, 10);

    fuse_operations ops{};
    ops.init = slow_init;
    ops.getattr = slow_getattr;
    ops.open = slow_open;
    ops.read = slow_read;
    ops.release = slow_release;
    char prog[] = "slowfs", fg[] = "-f", o[] = "-o",
         opts[] = "ro,fsname=slowfs,max_threads=256,max_idle_threads=256";
    char *args[] = {prog, argv[2], fg, o, opts, nullptr};
    return fuse_main(5, args, &ops, nullptr);
}
