#include "run.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dispvop::test {

namespace {

// Reads both pipes to their end, so neither child stream can fill and stall.
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {&out, &err};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    if (out_fd < 0)
        fds[0].fd = -1;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

result run(const std::string &program, const std::vector<std::string> &args,
           const run_options &opts) {
    int out_pipe[2] = {-1, -1}, err_pipe[2];
    if (opts.out == stdout_to::capture && pipe2(out_pipe, O_CLOEXEC) != 0)
        return {};
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return {};

    std::vector<char *> argv;
    if (!opts.empty_argv) {
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    char lc[] = "LC_ALL=C";
    char *envp[] = {lc, nullptr};

    const pid_t pid = fork();
    if (pid == 0) {
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(127);
        switch (opts.out) {
        case stdout_to::capture:
            dup2(out_pipe[1], 1);
            break;
        case stdout_to::dev_full: {
            const int fd = open("/dev/full", O_WRONLY);
            dup2(fd, 1);
            break;
        }
        case stdout_to::closed:
            close(1);
            break;
        }
        dup2(err_pipe[1], 2);
        if (opts.max_files > 0) {
            const rlimit lim{rlim_t(opts.max_files), rlim_t(opts.max_files)};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(127);
        }
        // The alarm survives exec: a child that hangs is ended by SIGALRM.
        if (opts.timeout > 0)
            alarm(opts.timeout);
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    close(err_pipe[1]);

    result r;
    drain(out_pipe[0], err_pipe[0], r.out, r.err);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

} // namespace dispvop::test
