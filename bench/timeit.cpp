// timeit: runs a command once, with more arguments read from a file, its
// output to /dev/null, and prints its wall time in microseconds. The clock
// starts when the child is spawned and stops when it has been reaped, so
// what a large shell pays to fork itself and build an argument vector of
// 100,000 names is left out of every figure alike.
//
//   timeit NAMES COMMAND [ARG...]
//
// NAMES holds NUL-separated arguments appended to the command ("-": none).
// Exits 1, saying why, if the command cannot run or does not exit with 0.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: timeit NAMES COMMAND [ARG...]\n");
        return 1;
    }
    std::vector<char *> args(argv + 2, argv + argc);
    std::string names;
    if (std::strcmp(argv[1], "-") != 0) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "timeit: %s: cannot read\n", argv[1]);
            return 1;
        }
        names.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!names.empty() && names.back() != '\0')
            names.push_back('\0');
        for (std::size_t i = 0; i < names.size(); i = names.find('\0', i) + 1)
            args.push_back(&names[i]);
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    if (err != 0) {
        std::fprintf(stderr, "timeit: %s: %s\n", args[0], std::strerror(err));
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "timeit: %s failed\n", args[0]);
        return 1;
    }
    std::printf("%lld\n", (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000);
    return 0;
}
