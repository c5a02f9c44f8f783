// Buffered standard output on a descriptor, written in large blocks and
// checked: the first failed write is kept and reported at the end.
#ifndef DISPVOP_OUTPUT_H
#define DISPVOP_OUTPUT_H

#include <string>

namespace dispvop {

class output {
public:
    explicit output(int fd);

    // The text not yet written; callers append to it.
    std::string &buffer() { return buf_; }

    // Called after each file: on a terminal each report appears at once,
    // elsewhere the text goes out in blocks of about 64 KiB.
    void file_done();

    // Whether standard output is a terminal, where each report is written
    // as soon as it is complete.
    bool interactive() const { return interactive_; }

    // Whether a write has failed: nothing more can reach the reader.
    bool failed() const { return error_ != 0; }

    // Writes what is left and closes the descriptor. Returns 0, or the
    // errno of the first failed write or of the close.
    int finish();

private:
    void flush();

    int fd_;
    bool interactive_;
    int error_ = 0;
    std::string buf_;
};

} // namespace dispvop

#endif
