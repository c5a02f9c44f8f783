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
    // memory limit can keep a report from being written. The block is
    // small, so that it takes little of a limit from the start: a long
    // name is written from where it is, or in parts (see append_name).
    explicit output(int fd);
    output(const output &) = delete;
    output &operator=(const output &) = delete;

    void append(const char *s, std::size_t n);
    void append(const std::string &s) { append(s.data(), s.size()); }
    // One file's entry: its name, ": ", then the n bytes of its outcome.
    // The name is one from the command line, which stays in place until
    // the end of the run.
    void append_entry(const char *name, const char *outcome, std::size_t n);

    // Called after each file: on a terminal each report appears at once,
    // elsewhere the text goes out in blocks of about 64 KiB.
    void file_done() {
        if (flush_due())
            flush();
    }

    // Whether the next file_done() writes.
    bool flush_due() const { return interactive_ || used_ + held_bytes_ >= block_size; }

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
    // A name longer than this is not copied into the block: written as its
    // bytes, it is held where it is until the block is written; shown
    // visibly, it is escaped into the block in parts.
    static constexpr std::size_t copied_name = 4096;

private:
    // A name as this run writes names (see put_name).
    void append_name(const char *s, std::size_t n);
    void write_all(const char *p, std::size_t n);

    // A held name, written after the first `at` bytes of the block.
    struct held_name {
        std::size_t at;
        const char *s;
        std::size_t n;
    };
    // Each held name is longer than copied_name, and a block is written
    // once it and its held names come to block_size: this many at most.
    static constexpr std::size_t most_held = block_size / copied_name + 1;

    int fd_;
    bool interactive_;
    int error_ = 0;
    int close_error_ = 0;
    char *const block_;
    std::size_t used_ = 0;
    held_name held_[most_held];
    std::size_t held_count_ = 0;
    std::size_t held_bytes_ = 0;
};

} // namespace dispvop

#endif
