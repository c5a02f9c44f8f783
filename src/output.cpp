#include "output.h"

#include "escape.h"
#include "timeline.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace dispvop {

namespace {

// Asked for when standard output is a pipe (see the constructor).
constexpr int pipe_size = 1024 * 1024;

// After a block's worth, room for one entry whose name is copied (each
// byte written as four at most) and its outcome: no entry needs memory of
// its own, and off a terminal the block is written only between entries.
constexpr std::size_t block_room = output::block_size + visible_bytes_per_byte * output::copied_name + 4096;
alignas(64) char block[block_room];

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

output::output(int fd) : fd_(fd), interactive_(isatty(fd) == 1), block_(block) {
    // A closed standard output could later be reused by a file this run
    // opens; the terminal probe has already found it closed, so note it now
    // rather than write into that descriptor.
    if (!interactive_ && errno == EBADF)
        error_ = EBADF;
    // Into a pipe, a reader that is a little late would stop the writer at
    // every block of a 64 KiB pipe; a larger pipe, where the system allows
    // one, lets both run. Elsewhere the call fails and changes nothing.
#ifdef F_SETPIPE_SZ
    if (!interactive_ && error_ == 0)
        fcntl(fd_, F_SETPIPE_SZ, pipe_size);
#endif
}

void output::append(const char *s, std::size_t n) {
    if (used_ + n > block_room)
        flush();
    if (n > block_room) {
        write_all(s, n);
        return;
    }
    std::memcpy(block_ + used_, s, n);
    used_ += n;
}

void output::append_name(const char *s, std::size_t n) {
    if (n <= copied_name) {
        if (used_ + visible_bytes_per_byte * n > block_room)
            flush();
        used_ = std::size_t(put_name(block_ + used_, s, n) - block_);
        return;
    }
    if (!names_shown_visibly()) {
        // Written from where it is when the block is. There is always room
        // for another (see most_held) where file_done() follows each entry.
        if (held_count_ == most_held)
            flush();
        held_[held_count_++] = {used_, s, n};
        held_bytes_ += n;
        return;
    }
    // Escaped into the block in parts, each written as the block fills:
    // names are shown visibly on a terminal, which shows each entry at
    // once anyway.
    std::mbstate_t state{};
    for (std::size_t i = 0;;) {
        char *p = block_ + used_;
        i = put_visible_part(p, block_ + block_room, s, i, n, state);
        used_ = std::size_t(p - block_);
        if (i == n)
            return;
        flush();
    }
}

void output::append_entry(const char *name, const char *outcome, std::size_t n) {
    append_name(name, std::strlen(name));
    append(": ", 2);
    append(outcome, n);
}

void output::write_all(const char *p, std::size_t left) {
    while (error_ == 0 && left > 0) {
        const ssize_t n = write(fd_, p, left);
        DISPVOP_MARK(report_written, 0);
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
}

void output::flush() {
    std::size_t from = 0;
    for (std::size_t k = 0; k < held_count_; ++k) {
        write_all(block_ + from, held_[k].at - from);
        write_all(held_[k].s, held_[k].n);
        from = held_[k].at;
    }
    write_all(block_ + from, used_ - from);
    // After a failure the rest is dropped: nothing more can reach the reader.
    used_ = 0;
    held_count_ = 0;
    held_bytes_ = 0;
}

int output::finish() {
    flush();
    if (error_ == 0 && close(fd_) != 0)
        error_ = errno;
    if (error_ == 0)
        error_ = close_error_;
    return error_;
}

} // namespace dispvop
