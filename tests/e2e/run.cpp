#include "run.h"

#include "emulator.h"
#include "refuse.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace dispvop::test {

namespace {

constexpr unsigned default_timeout = 120;

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The words of a ';'-separated list, empty ones left out.
std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> words(1);
    for (const char c : s) {
        if (c != ';')
            words.back() += c;
        else if (!words.back().empty())
            words.emplace_back();
    }
    if (words.back().empty())
        words.pop_back();
    return words;
}

// The emulator of a cross build, as command words; none natively.
const std::vector<std::string> &emulator() {
    static const std::vector<std::string> words = split(DISPVOP_EMULATOR);
    return words;
}

// qemu-user is itself a dynamic program: what the emulated program is to
// preload goes through QEMU_SET_ENV. A bare loader runs the program in its
// own process and takes LD_PRELOAD as it is.
bool emulator_is_qemu() {
    const std::vector<std::string> &e = emulator();
    return !e.empty() && e[0].find("qemu") != std::string::npos;
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool is_built(const std::string &program) {
    return starts_with(program, std::string(DISPVOP_BUILD_DIR) + "/");
}

std::vector<std::string> child_env(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    bool has_lc_all = false, has_asan = false, preload = false;
    for (const std::string &e : extra) {
        has_lc_all |= starts_with(e, "LC_ALL=");
        has_asan |= starts_with(e, "ASAN_OPTIONS=");
        if (starts_with(e, "LD_PRELOAD=")) {
            preload = true;
            if (emulator_is_qemu()) {
                env.push_back("QEMU_SET_ENV=" + e);
                continue;
            }
        }
        env.push_back(e);
    }
    if (!has_lc_all)
        env.push_back("LC_ALL=C");
    // The sanitizer runtime wants to be loaded first; a preloaded library
    // comes before it and is harmless.
#if DISPVOP_SANITIZE
    if (preload && !has_asan)
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#else
    (void)has_asan;
    (void)preload;
#endif
    if (const std::string prefix = DISPVOP_QEMU_LD_PREFIX; !prefix.empty())
        env.push_back("QEMU_LD_PREFIX=" + prefix);
    // The target's own compiled locales, where the host's cannot serve it.
    if (const std::string locales = DISPVOP_LOCPATH; !locales.empty())
        env.push_back("LOCPATH=" + locales);
    return env;
}

// A pseudo-terminal in raw mode, so line ends reach the reader untranslated.
bool open_terminal(int &master, int &slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    const char *name = nullptr;
    if (grantpt(master) == 0 && unlockpt(master) == 0 && (name = ptsname(master)) != nullptr) {
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            if (tcsetattr(slave, TCSANOW, &t) == 0)
                return true;
        }
        if (slave >= 0)
            close(slave);
    }
    close(master);
    return false;
}

// Opens `path` as descriptor `fd`, straight into that number: free numbers
// below it are filled with /dev/null meanwhile, so that no copy is made
// and closed, which a file system would see as a flush of the file.
bool open_into(int fd, const std::string &path, int flags) {
    close(fd);
    int fillers[64];
    std::size_t n = 0;
    while (n < std::size(fillers)) {
        const int f = open("/dev/null", O_RDONLY);
        if (f < 0 || f >= fd) {
            if (f >= 0)
                close(f);
            break;
        }
        fillers[n++] = f;
    }
    const int got = open(path.c_str(), flags, 0644);
    while (n > 0)
        close(fillers[--n]);
    if (got < 0 || got == fd)
        return got == fd;
    // Too many numbers to fill: a copy after all.
    const bool ok = dup2(got, fd) == fd;
    close(got);
    return ok;
}

bool set_limit(int resource, long value) {
    const rlimit lim{rlim_t(value), rlim_t(value)};
    return value <= 0 || setrlimit(resource, &lim) == 0;
}

// In a child before exec: a message on standard error, then exit 127.
[[noreturn]] void fail_child(const char *what) {
    const ssize_t n = write(2, what, std::strlen(what));
    (void)n;
    _exit(127);
}

} // namespace

bool emulated() { return !emulator().empty(); }

bool under_qemu() { return emulator_is_qemu(); }

std::size_t cpus_given() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::size_t(CPU_COUNT(&set)) : 1;
}

const char *const one_cpu_given = "one CPU given: runs on fast storage start no worker";

const std::string &refusal_unavailable() {
    static const std::string reason = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            if (const int err = refuse::install(refuse::unshare))
                _exit(err < 255 ? err : 254);
            _exit(syscall(SYS_unshare, 0) != 0 && errno == EPERM ? 0 : 255);
        }
        int ws = 0;
        if (pid < 0 || waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws))
            return std::string("the probe of seccomp could not run");
        const int code = WEXITSTATUS(ws);
        if (code == 0)
            return std::string();
        if (code == 255)
            return std::string("a filtered unshare was not refused");
        return std::string("no seccomp filter can be installed: ") + std::strerror(code) +
               (under_qemu() ? " (qemu-user refuses them for the programs it runs)" : "");
    }();
    return reason;
}

std::vector<std::string> command(const std::string &program) {
    std::vector<std::string> words;
    if (is_built(program))
        words = emulator();
    words.push_back(program);
    return words;
}

child::child(const std::string &program, const std::vector<std::string> &args,
             const run_options &opts) {
    deadline_ = now() + (opts.timeout > 0 ? opts.timeout : default_timeout);
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int slave = -1;
    if (opts.out == stdout_to::capture && pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    if (opts.out == stdout_to::terminal && !open_terminal(out_pipe[0], slave))
        return;
    int err_slave = -1;
    if (opts.err_terminal ? !open_terminal(err_pipe[0], err_slave) : pipe2(err_pipe, O_CLOEXEC) != 0)
        return;
    if (opts.err_terminal)
        err_pipe[1] = err_slave;

    // Under an emulator the argument vector starts with the emulator's. An
    // empty one cannot pass through it: the emulator is asked for one empty
    // argv[0] instead, which is what Linux hands a program run with none.
    std::vector<std::string> words = command(program);
    std::vector<std::string> storage;
    if (!opts.empty_argv || words.size() > 1) {
        storage = words;
        if (opts.empty_argv)
            storage.insert(storage.end() - 1, {emulator_is_qemu() ? "-0" : "--argv0", ""});
        storage.insert(storage.end(), args.begin(), args.end());
    }
    std::vector<char *> argv;
    for (std::string &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_env(opts.env);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = words[0];
    // Names become numbers here: the child of a fork only makes system calls.
    unsigned refused = 0;
    bool unknown_call = false;
    for (const std::string &name : opts.refuse) {
        const unsigned bit = refuse::call_named(name);
        unknown_call |= bit == 0;
        refused |= bit;
    }

    // What the child leaves behind comes to this process when the child
    // ends, so that it can be ended and reaped too.
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    const pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        setpgid(0, 0);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(127);
        switch (opts.out) {
        case stdout_to::capture:
            dup2(out_pipe[1], 1);
            if (opts.nonblocking)
                fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
            break;
        case stdout_to::terminal:
            dup2(slave, 1);
            break;
        case stdout_to::dev_full: {
            const int fd = open("/dev/full", O_WRONLY);
            dup2(fd, 1);
            break;
        }
        case stdout_to::closed:
            close(1);
            break;
        case stdout_to::file:
            if (!open_into(1, opts.stdout_file, O_WRONLY | O_CREAT | (opts.stdout_appends ? O_APPEND : O_TRUNC)))
                fail_child("run: cannot open the file for standard output\n");
            if (write(1, opts.stdout_written_before.data(), opts.stdout_written_before.size()) !=
                ssize_t(opts.stdout_written_before.size()))
                fail_child("run: cannot write to the file for standard output\n");
            break;
        }
        dup2(err_pipe[1], 2);
        // The pipes' own descriptors are copied where they belong: their
        // numbers are free for the files to pass.
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], slave})
            if (fd > 2)
                close(fd);
        for (const auto &[fd, file] : opts.open_files)
            if (!open_into(fd, file, O_RDONLY))
                fail_child("run: cannot open a file to pass\n");
        for (const int fd : opts.stdout_copies)
            if (dup2(1, fd) != fd)
                fail_child("run: cannot copy standard output\n");
        for (const auto &[fd, file] : opts.written_files)
            if (!open_into(fd, file, O_WRONLY | O_CREAT | O_TRUNC) || write(fd, "x", 1) != 1)
                fail_child("run: cannot write a file to pass\n");
        if (opts.stdin_closed)
            close(0);
        if (!opts.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const int cpu : opts.cpus)
                CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0)
                fail_child("run: cannot set the CPUs\n");
        }
        if (opts.no_aslr && personality(unsigned(personality(0xffffffff)) | ADDR_NO_RANDOMIZE) < 0)
            fail_child("run: cannot turn address randomisation off\n");
        if (unknown_call)
            fail_child("run: not a call that can be refused\n");
        if (refused != 0 && refuse::install(refused) != 0)
            fail_child("run: cannot install the seccomp filter\n");
        // The limits last: the stack and address space this process already
        // has may exceed them, and only exec follows.
        if (!set_limit(RLIMIT_NOFILE, opts.max_files) || !set_limit(RLIMIT_AS, opts.max_address_space) ||
            !set_limit(RLIMIT_STACK, opts.max_stack))
            fail_child("run: cannot set a limit\n");
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Set on both sides, so the group exists whichever runs first.
    setpgid(pid, pid);
    pid_ = pid;
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    if (slave >= 0)
        close(slave);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

child::~child() {
    if (pid_ > 0 && !waited_) {
        kill_group();
        reap_group();
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void child::kill_group() {
    if (pid_ > 0)
        kill(-pid_, SIGKILL);
}

int child::reap_group() {
    // The group's processes are this one's children: the child itself,
    // and whatever it left, handed over when its parent ended.
    int leader_status = 0;
    for (;;) {
        int ws = 0;
        const pid_t p = waitpid(-pid_, &ws, 0);
        if (p == pid_)
            leader_status = ws;
        else if (p < 0 && errno != EINTR)
            break;
    }
    waited_ = true;
    return leader_status;
}

double child::seconds_left() const { return deadline_ - now(); }

namespace {

// Each thread of a process with its count of context switches, and whether
// every one of them is asleep; false when the process has no threads left
// to list.
bool snapshot(pid_t pid, std::vector<std::pair<long, long>> &threads, bool &asleep) {
    threads.clear();
    asleep = true;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        long switches = 0;
        bool listed = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) {
                const std::size_t k = line.find_first_not_of(" \t", 6);
                const char state = k == std::string::npos ? '?' : line[k];
                asleep = asleep && (state == 'S' || state == 'D');
                listed = true;
            } else if (line.find("ctxt_switches:") != std::string::npos) {
                switches += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
        // A thread that ended while it was listed is left out.
        if (listed)
            threads.emplace_back(std::atol(e->d_name), switches);
    }
    closedir(d);
    std::sort(threads.begin(), threads.end());
    return !threads.empty();
}

} // namespace

bool child::settle() {
    // Long enough for a thread woken by another to be seen running, or to
    // have switched; an emulator's threads are slower to wake.
    const int quiet_ms = under_qemu() ? 100 : 20;
    std::vector<std::pair<long, long>> before, after;
    bool asleep_before = false, asleep_after = false;
    while (running() && seconds_left() > 0) {
        if (!snapshot(pid_, before, asleep_before))
            return false;
        poll(nullptr, 0, quiet_ms);
        if (!snapshot(pid_, after, asleep_after))
            return false;
        if (asleep_before && asleep_after && before == after)
            return running();
    }
    return false;
}

bool child::read_some(std::size_t n) {
    const std::size_t want = r_.out.size() + n;
    while (r_.out.size() < want) {
        if (r_.timed_out || out_fd_ < 0 || !pump(-1))
            return r_.out.size() >= want;
    }
    return true;
}

result child::wait_slowly(std::size_t piece) {
    while (settle() && read_some(piece)) {
    }
    return wait();
}

bool child::pump(int ms) {
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    const double left = seconds_left();
    if (left <= 0 && !r_.timed_out) {
        // The limit is reached: end the whole group, then read what is left.
        r_.timed_out = true;
        kill_group();
    }
    int wait_ms = r_.timed_out ? 1000 : int(left * 1000) + 1;
    if (ms >= 0 && ms < wait_ms)
        wait_ms = ms;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR)
        return false;
    int *fd[2] = {&out_fd_, &err_fd_};
    std::string *dest[2] = {&r_.out, &r_.err};
    char buf[65536];
    for (int i = 0; n > 0 && i < 2; ++i) {
        if (*fd[i] < 0 || fds[i].revents == 0)
            continue;
        const ssize_t got = read(*fd[i], buf, sizeof buf);
        if (got > 0) {
            dest[i]->append(buf, std::size_t(got));
        } else if (got == 0 || errno != EINTR) {
            // End of a pipe, or EIO from a terminal whose every slave side
            // is closed.
            close(*fd[i]);
            *fd[i] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool child::read_until(const std::string &text) {
    while (r_.out.find(text) == std::string::npos) {
        if (r_.timed_out || out_fd_ < 0 || !pump(-1))
            return r_.out.find(text) != std::string::npos;
    }
    return true;
}

bool child::running() {
    if (pid_ <= 0 || waited_)
        return false;
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

result child::wait() {
    if (pid_ <= 0 || waited_)
        return r_;
    while (pump(-1)) {
    }
    // Both streams are closed: the child has exited or is about to. Its
    // zombie keeps the group's id reserved while stragglers are ended.
    while (running()) {
        if (seconds_left() <= 0 && !r_.timed_out) {
            r_.timed_out = true;
            kill_group();
        }
        poll(nullptr, 0, 2);
    }
    kill_group();
    const int ws = reap_group();
    if (WIFEXITED(ws))
        r_.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r_.signal = WTERMSIG(ws);
    return r_;
}

result run(const std::string &program, const std::vector<std::string> &args,
           const run_options &opts) {
    return child(program, args, opts).wait();
}

} // namespace dispvop::test
