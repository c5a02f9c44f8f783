// writeonly: prints as much as dispvop would and opens no file. For each
// NAME, an entry of BYTES bytes: the name, ": ", filler and a newline (a
// longer name with ": " and the newline alone), written in blocks of
// 64 KiB into a pipe enlarged as dispvop enlarges it. bench/run.sh times it
// over the names dispvop gets, BYTES being the mean length of dispvop's
// entries over them: the exec and the writing of that much output, which
// one thread does in order whatever the CPUs, and which the floor leaves
// out.
//
//   writeonly BYTES [NAME...]
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t block_size = 64 * 1024;
char block[block_size];
std::size_t used = 0;

void flush() {
    for (std::size_t at = 0; at < used;) {
        const ssize_t n = write(STDOUT_FILENO, block + at, used - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::perror("writeonly: write");
            std::exit(1);
        }
        at += std::size_t(n);
    }
    used = 0;
}

void put(const char *s, std::size_t n) {
    while (n > 0) {
        const std::size_t k = std::min(n, block_size - used);
        std::memcpy(block + used, s, k);
        used += k;
        s += k;
        n -= k;
        if (used == block_size)
            flush();
    }
}

} // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    const unsigned long bytes = argc > 1 ? std::strtoul(argv[1], &end, 10) : 0;
    if (argc < 2 || end == argv[1] || *end != '\0') {
        std::fputs("usage: writeonly BYTES [NAME...]\n", stderr);
        return 2;
    }
#ifdef F_SETPIPE_SZ
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1024 * 1024);
#endif
    static char filler[4096];
    std::memset(filler, 'x', sizeof filler);
    for (int i = 2; i < argc; ++i) {
        const std::size_t name = std::strlen(argv[i]);
        put(argv[i], name);
        put(": ", 2);
        for (std::size_t left = bytes > name + 3 ? bytes - name - 3 : 0; left > 0;) {
            const std::size_t k = std::min(left, sizeof filler);
            put(filler, k);
            left -= k;
        }
        put("\n", 1);
    }
    flush();
    return 0;
}
