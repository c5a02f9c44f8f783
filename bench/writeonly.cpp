// writeonly: prints as much as dispvop would and opens no file. For each
// NAME, an entry of BYTES bytes: the name, ": ", filler and a newline (a
// longer name with ": " and the newline alone), written through dispvop's
// own output: its blocks, into the pipe it enlarges. bench/run.sh times it
// over the names dispvop gets, BYTES being the mean length of dispvop's
// entries over them: the exec and the writing of that much output, which
// one thread does in order whatever the CPUs, and which the floor leaves
// out.
//
//   writeonly BYTES [NAME...]
#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    char *end = nullptr;
    const unsigned long bytes = argc > 1 ? std::strtoul(argv[1], &end, 10) : 0;
    if (argc < 2 || end == argv[1] || *end != '\0') {
        std::fputs("usage: writeonly BYTES [NAME...]\n", stderr);
        return 2;
    }
    dispvop::output out(STDOUT_FILENO);
    // Each outcome is the tail of this text, so that it ends in the newline.
    std::string text(bytes > 1 ? bytes - 1 : 0, 'x');
    text += '\n';
    for (int i = 2; i < argc; ++i) {
        const std::size_t name = std::strlen(argv[i]);
        const std::size_t n = bytes > name + 3 ? bytes - name - 2 : 1;
        out.append_entry(argv[i], text.data() + text.size() - n, n);
        out.file_done();
    }
    if (const int err = out.finish()) {
        std::fprintf(stderr, "writeonly: write error: %s\n", std::strerror(err));
        return 1;
    }
    return 0;
}
