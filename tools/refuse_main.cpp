// refuse: runs a command with some system calls refused (EPERM), as a
// container's seccomp profile refuses them, e.g.
//
//     refuse unshare,close_range -- dispvop *.part
//
// Exit status: the command's, or 2 for a wrong command line, 126 when the
// filter cannot be installed or the command cannot be run, 127 when it is
// not found.
#include "refuse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    unsigned calls = 0;
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: refuse SYSCALL[,SYSCALL...] -- COMMAND [ARGS...]\n"
                             "SYSCALL is unshare, close_range or openat2.\n");
        return 2;
    }
    if (!dispvop::refuse::calls_named(argv[1], calls)) {
        std::fprintf(stderr, "refuse: not a call it can refuse: '%s'\n", argv[1]);
        return 2;
    }
    if (const int err = dispvop::refuse::install(calls)) {
        std::fprintf(stderr, "refuse: cannot install the filter: %s\n", std::strerror(err));
        return 126;
    }
    execvp(argv[3], argv + 3);
    const int err = errno;
    std::fprintf(stderr, "refuse: %s: %s\n", argv[3], std::strerror(err));
    return err == ENOENT ? 127 : 126;
}
