// timeit: runs commands in alternating rounds and prints, for each, the
// median wall time and CPU time (user + system, its waited-for children
// included) and the median over rounds of the first command's time divided
// by its own. Runs next to each other share the machine's state of the
// moment, so on a shared, busy machine those ratios are steadier than the
// times themselves.
//
//   timeit [--runs N] [--warmup N] [--out MODE] [--ratio I:K]... --
//          COMMAND [::: COMMAND]...
//   COMMAND: [--cpus LIST] [--names FILE] PROGRAM [ARG...]
//
// --cpus pins the command to the CPUs of LIST (as "0,2,4-7"): the child
// sets its own affinity between its clone and its exec, so no other
// program is exec'd and timed with it. Every command is started the same
// way, pinned or not. --names appends the NUL-separated arguments held in
// FILE, so that a large shell's cost of forking itself and building a
// vector of 100,000 names is left out of every figure alike. Each round runs every command once, the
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
// first); then, for each --ratio I:K, the line WALL_RATIO CPU_RATIO, the
// median over rounds of command I's times divided by command K's (0 the
// first command). Exits 1, saying why, if a command cannot run or does
// not exit 0.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sched.h>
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
    fail("usage: timeit [--runs N] [--warmup N] [--out null|pipe|pipe:BYTES:MS] "
         "[--ratio I:K]... -- [--cpus LIST] [--names FILE] PROGRAM [ARG...] [::: ...]...");
}

// The file execvp would run for NAME; found here, as the child may not
// allocate between its clone and its exec.
std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *env = std::getenv("PATH");
    const std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t i = 0;;) {
        const std::size_t colon = dirs.find(':', i);
        const std::string dir = dirs.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            fail(name + ": not found on PATH");
        i = colon + 1;
    }
}

// LIST as taskset -c takes it: CPU numbers and ranges A-B, comma-separated.
cpu_set_t parse_cpus(const char *list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const char *p = list;
    for (;;) {
        char *end = nullptr;
        const long first = std::strtol(p, &end, 10);
        long last = first;
        if (end == p || first < 0)
            usage();
        if (*end == '-') {
            p = end + 1;
            last = std::strtol(p, &end, 10);
            if (end == p || last < first)
                usage();
        }
        if (last >= CPU_SETSIZE)
            fail(std::string("--cpus ") + list + ": CPU numbers go up to " + std::to_string(CPU_SETSIZE - 1));
        for (long c = first; c <= last; ++c)
            CPU_SET(c, &set);
        if (*end == '\0')
            return set;
        if (*end != ',')
            usage();
        p = end + 1;
    }
}

struct command {
    std::vector<std::string> words;
    std::string names; // NUL-separated, each name ending in a NUL
    std::vector<char *> argv;
    std::string path; // the program, found on PATH as execvp would
    bool pinned = false;
    cpu_set_t cpus{};

    void finish() {
        path = find_program(words[0]);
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

// What the child needs between its clone and its exec; it shares the
// parent's memory until it execs (CLONE_VFORK), so it only makes system
// calls and reports a failure in exec_errno.
struct child_args {
    const command *cmd;
    int out_fd;      // standard output: the pipe's write end, or -1 for /dev/null
    int exec_errno;  // set by the child where its set-up or exec fails
};

int child_main(void *arg) {
    auto *a = static_cast<child_args *>(arg);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = a->out_fd >= 0 ? a->out_fd : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        (a->cmd->pinned && sched_setaffinity(0, sizeof a->cmd->cpus, &a->cmd->cpus) != 0)) {
        a->exec_errno = errno;
        _exit(127);
    }
    execve(a->cmd->path.c_str(), a->cmd->argv.data(), environ);
    a->exec_errno = errno;
    _exit(127);
}

sample run_once(const command &cmd, output_mode mode) {
    int fds[2] = {-1, -1};
    std::thread reader;
    if (mode.pipe) {
        if (pipe2(fds, O_CLOEXEC) != 0)
            fail(std::string("pipe: ") + std::strerror(errno));
        reader = std::thread(drain, fds[0], mode);
    }
    // The child's stack while it shares the parent's memory: it needs
    // little, as it runs only child_main.
    static std::vector<char> stack(1 << 16);
    child_args args{&cmd, fds[1], 0};

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = clone(child_main, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    const int clone_errno = errno;
    if (mode.pipe)
        close(fds[1]);
    int status = 0;
    rusage usage{};
    while (pid > 0 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (mode.pipe) {
        reader.join();
        close(fds[0]);
    }
    if (pid < 0)
        fail(std::string("clone: ") + std::strerror(clone_errno));
    if (args.exec_errno != 0)
        fail(cmd.words[0] + ": " + std::strerror(args.exec_errno));
    if (WIFSIGNALED(status))
        fail(cmd.words[0] + ": killed by signal " + std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(cmd.words[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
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
    std::vector<std::pair<std::size_t, std::size_t>> ratios;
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
        else if (option == "--ratio") {
            unsigned long a = 0, b = 0;
            char end = 0;
            if (std::sscanf(argv[i + 1], "%lu:%lu%c", &a, &b, &end) != 2)
                usage();
            ratios.emplace_back(a, b);
        }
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
        else if (cmds.back().words.empty() && std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
            cmds.back().cpus = parse_cpus(argv[++i]);
            cmds.back().pinned = true;
        }
        else
            cmds.back().words.emplace_back(argv[i]);
    }
    for (auto &cmd : cmds) {
        if (cmd.words.empty())
            usage();
        cmd.finish();
    }

    const std::size_t n = cmds.size();
    for (const auto &[a, b] : ratios)
        if (a >= n || b >= n)
            usage();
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
    for (const auto &[a, b] : ratios) {
        std::vector<double> wall_ratio, cpu_ratio;
        for (std::size_t r = 0; r < std::size_t(runs); ++r) {
            wall_ratio.push_back(times[a][r].wall_ms / times[b][r].wall_ms);
            cpu_ratio.push_back(times[a][r].cpu_ms / times[b][r].cpu_ms);
        }
        std::printf("%.4f %.4f\n", median(wall_ratio), median(cpu_ratio));
    }
    return 0;
}
