// timeit: runs commands in alternating rounds and prints, for each, the
// median wall time and CPU time (user + system, its waited-for children
// included) and the median over rounds of the first command's time divided
// by its own. Runs next to each other share the machine's state of the
// moment, so on a shared, busy machine those ratios are steadier than the
// times themselves.
//
//   timeit [--runs N] [--warmup N] [--out MODE] -- COMMAND [::: COMMAND]...
//   COMMAND: [--names FILE] PROGRAM [ARG...]
//
// --names appends the NUL-separated arguments held in FILE, so that a large
// shell's cost of forking itself and building a vector of 100,000 names is
// left out of every figure alike. Each round runs every command once, the
// order rotated by one from round to round (A B, B A, ... for two), after
// --warmup runs of each (default 1) so the page cache holds the files.
// --runs is the number of rounds (default 11).
//
// Standard input is /dev/null. Standard output (--out) is /dev/null
// ("null", the default), a pipe read at once and thrown away ("pipe"), or
// a pipe read BYTES at a time with a pause of MS milliseconds after each
// read ("pipe:BYTES:MS"), as a slow reader would. The clock starts when the
// child is spawned and stops when it has been reaped.
//
// Prints one line per command, in the order given:
//   WALL_MS CPU_MS WALL_RATIO CPU_RATIO
// the ratios being the first command's divided by this one's (1 for the
// first). Exits 1, saying why, if a command cannot run or does not exit 0.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "timeit: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void usage() {
    fail("usage: timeit [--runs N] [--warmup N] [--out null|pipe|pipe:BYTES:MS] -- "
         "[--names FILE] PROGRAM [ARG...] [::: [--names FILE] PROGRAM [ARG...]]...");
}

struct command {
    std::vector<std::string> words;
    std::string names; // NUL-separated, each name ending in a NUL
    std::vector<char *> argv;

    void finish() {
        for (auto &w : words)
            argv.push_back(&w[0]);
        for (std::size_t i = 0; i < names.size(); i = names.find('\0', i) + 1)
            argv.push_back(&names[i]);
        argv.push_back(nullptr);
    }
};

struct output_mode {
    bool pipe = false;
    std::size_t bytes = 1 << 16; // taken by each read
    long pause_ms = 0;           // after each read
};

struct sample {
    double wall_ms;
    double cpu_ms;
};

std::string read_names(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(std::string(path) + ": cannot read");
    std::string names{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!names.empty() && names.back() != '\0')
        names.push_back('\0');
    return names;
}

long number(const char *text) {
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < 0)
        usage();
    return n;
}

output_mode parse_out(const std::string &text) {
    output_mode mode;
    if (text == "null")
        return mode;
    mode.pipe = true;
    if (text == "pipe")
        return mode;
    unsigned long bytes = 0;
    long pause = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "pipe:%lu:%ld%c", &bytes, &pause, &end) != 2 || bytes == 0 || pause < 0)
        usage();
    mode.bytes = bytes;
    mode.pause_ms = pause;
    return mode;
}

// Reads the pipe until every writer has closed it.
void drain(int fd, output_mode mode) {
    std::vector<char> buffer(mode.bytes);
    const timespec pause{mode.pause_ms / 1000, (mode.pause_ms % 1000) * 1000000};
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
        timespec left = pause;
        while (mode.pause_ms > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

double ms(const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; }

sample run_once(command &cmd, output_mode mode) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int fds[2] = {-1, -1};
    std::thread reader;
    if (mode.pipe) {
        if (pipe2(fds, O_CLOEXEC) != 0)
            fail(std::string("pipe: ") + std::strerror(errno));
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        reader = std::thread(drain, fds[0], mode);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, cmd.argv[0], &actions, nullptr, cmd.argv.data(), environ);
    if (mode.pipe)
        close(fds[1]);
    if (err != 0)
        fail(std::string(cmd.argv[0]) + ": " + std::strerror(err));
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (mode.pipe) {
        reader.join();
        close(fds[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (WIFSIGNALED(status))
        fail(std::string(cmd.argv[0]) + ": killed by signal " + std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(std::string(cmd.argv[0]) + ": exit status " + std::to_string(WEXITSTATUS(status)));
    const double wall = double(end.tv_sec - start.tv_sec) * 1e3 + double(end.tv_nsec - start.tv_nsec) / 1e6;
    return {wall, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    long runs = 11, warmup = 1;
    output_mode mode;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc)
            usage();
        const std::string option = argv[i];
        if (option == "--runs")
            runs = number(argv[i + 1]);
        else if (option == "--warmup")
            warmup = number(argv[i + 1]);
        else if (option == "--out")
            mode = parse_out(argv[i + 1]);
        else
            usage();
    }
    if (i >= argc || runs < 1)
        usage();

    std::vector<command> cmds(1);
    for (++i; i < argc; ++i) {
        if (std::strcmp(argv[i], ":::") == 0)
            cmds.emplace_back();
        else if (cmds.back().words.empty() && std::strcmp(argv[i], "--names") == 0 && i + 1 < argc)
            cmds.back().names = read_names(argv[++i]);
        else
            cmds.back().words.emplace_back(argv[i]);
    }
    for (auto &cmd : cmds) {
        if (cmd.words.empty())
            usage();
        cmd.finish();
    }

    const std::size_t n = cmds.size();
    for (long w = 0; w < warmup; ++w)
        for (auto &cmd : cmds)
            run_once(cmd, mode);
    // times[k][r]: command k in round r.
    std::vector<std::vector<sample>> times(n, std::vector<sample>(std::size_t(runs)));
    for (std::size_t r = 0; r < std::size_t(runs); ++r)
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t k = (j + r) % n;
            times[k][r] = run_once(cmds[k], mode);
        }

    for (std::size_t k = 0; k < n; ++k) {
        std::vector<double> wall, cpu, wall_ratio, cpu_ratio;
        for (std::size_t r = 0; r < std::size_t(runs); ++r) {
            wall.push_back(times[k][r].wall_ms);
            cpu.push_back(times[k][r].cpu_ms);
            wall_ratio.push_back(times[0][r].wall_ms / times[k][r].wall_ms);
            cpu_ratio.push_back(times[0][r].cpu_ms / times[k][r].cpu_ms);
        }
        std::printf("%.3f %.3f %.4f %.4f\n", median(wall), median(cpu), median(wall_ratio), median(cpu_ratio));
    }
    return 0;
}
