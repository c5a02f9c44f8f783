// show-names: writes each argument as dispvop shows a name on a terminal,
// one a line, in the locale's LC_CTYPE. The recipes in examples/ run it
// for a stream that is a terminal, so that the names they list are shown
// with the tool's own escapes; it is installed beside them for that alone.
#include "escape.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    std::setlocale(LC_CTYPE, "");
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line.clear();
        dispvop::append_visible(line, argv[i], std::strlen(argv[i]));
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
            break;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "show-names: write error: %s\n", std::strerror(errno));
        return 2;
    }
    return 0;
}
