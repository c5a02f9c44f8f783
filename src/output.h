// Buffered standard output on a descriptor, written in large blocks and
// checked: the first failed write is kept and reported at the end.
#ifndef DISPVOP_OUTPUT_H
#define DISPVOP_OUTPUT_H

#include <cstddef>
#include <string>

namespace dispvop {

class output {
public:
    // There is one, on standard output: its block is static, so that no
    // memory limit can keep a report from being written.
    explicit output(int fd);
    output(const output &) = delete;
    output &operator=(const output &) = delete;

    void append(const char *s, std::size_t n);
    void append(const std::string &s) { append(s.data(), s.size()); }
    // A name as this run writes names (see put_name).
    void append_name(const char *s, std::size_t n);
    // One file's entry: its name, ": ", then the n bytes of its outcome.
    void append_entry(const char *name, const char *outcome, std::size_t n);

    // Called after each file: on a terminal each report appears at once,
    // elsewhere the text goes out in blocks of about 64 KiB.
    void file_done() {
        if (flush_due())
            flush();
    }

    // Whether the next file_done() writes.
    bool flush_due() const { return interactive_ || used_ >= block_size; }

    // Whether standard output is a terminal, where each report is written
    // as soon as it is complete.
    bool interactive() const { return interactive_; }

    // Whether a write has failed: nothing more can reach the reader.
    bool failed() const { return error_ != 0; }

    // Writes what has been appended so far.
    void flush();

    // An error that the close of another descriptor of the same open file
    // took from it, as NFS and FUSE report a write-back error once, at the
    // next close: reported as the last close's own, if that finds none.
    void take_close_error(int err) {
        if (close_error_ == 0)
            close_error_ = err;
    }

    // Writes what is left and closes the descriptor. Returns 0, or the
    // errno of the first failed write or of the close.
    int finish();

    static constexpr std::size_t block_size = 64 * 1024;

private:
    void write_all(const char *p, std::size_t n);

    int fd_;
    bool interactive_;
    int error_ = 0;
    int close_error_ = 0;
    char *const block_;
    std::size_t used_ = 0;
};

} // namespace dispvop

#endif
