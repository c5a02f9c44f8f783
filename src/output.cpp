#include "output.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace dispvop {

namespace {
constexpr std::size_t block_size = 64 * 1024;

// Whether a write failed only because a non-blocking descriptor was full.
// POSIX lets EWOULDBLOCK differ from EAGAIN; on Linux they are one value.
bool would_block(int e) {
#if EWOULDBLOCK != EAGAIN
    if (e == EWOULDBLOCK)
        return true;
#endif
    return e == EAGAIN;
}

} // namespace

output::output(int fd) : fd_(fd), interactive_(isatty(fd) == 1) {
    // A closed standard output could later be reused by a file this run
    // opens; the terminal probe has already found it closed, so note it now
    // rather than write into that descriptor.
    if (!interactive_ && errno == EBADF)
        error_ = EBADF;
    buf_.reserve(block_size + 4096);
}

void output::file_done() {
    if (interactive_ || buf_.size() >= block_size)
        flush();
}

void output::flush() {
    const char *p = buf_.data();
    std::size_t left = buf_.size();
    while (error_ == 0 && left > 0) {
        const ssize_t n = write(fd_, p, left);
        if (n > 0) {
            p += n;
            left -= std::size_t(n);
        } else if (n == 0) {
            // Nothing taken and no reason given: trying again could loop
            // for ever.
            error_ = EIO;
        } else if (would_block(errno)) {
            // A non-blocking descriptor inherited from the caller: wait
            // until the reader has made room.
            pollfd pfd{fd_, POLLOUT, 0};
            int ready;
            while ((ready = poll(&pfd, 1, -1)) < 0 && errno == EINTR) {
            }
            if (ready < 0)
                error_ = errno;
        } else if (errno != EINTR) {
            error_ = errno;
        }
    }
    // After a failure the rest is dropped: nothing more can reach the reader.
    buf_.clear();
}

int output::finish() {
    flush();
    if (error_ == 0 && close(fd_) != 0)
        error_ = errno;
    return error_;
}

} // namespace dispvop
