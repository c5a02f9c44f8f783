/*
 * Runs flakyfs as a child process for one test and takes its mount down afterwards. The
 * constructor makes the directories, forks, then polls until the mount appears or the child exits;
 * a missing prerequisite or failed start is recorded in missing_. The destructor goes by pid_ and
 * is_mounted, so it also cleans up when the constructor returned early.
 */
#include "flaky_mount.h"

#include "files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dispvop::test {

namespace {

const std::string flakyfs_bin = DISPVOP_FLAKYFS;

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Whether the process has exited, reaping it if so.
bool reaped(pid_t pid) {
    int ws = 0;
    const pid_t p = waitpid(pid, &ws, WNOHANG);
    // ECHILD means an earlier call already collected the child, so asking again after success
    // still answers true, which the destructor relies on.
    return p == pid || (p < 0 && errno == ECHILD);
}

} // namespace

flaky_mount::flaky_mount(const std::string &dir, long delay_us)
    : dir_(dir), backing_(dir + "/backing"), mnt_(dir + "/mnt"), log_(dir + "/flushes") {
    if (flakyfs_bin.empty()) {
        missing_ = "flakyfs is not built: it needs a native build and pkg-config's fuse3 (libfuse3-dev)";
        return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        missing_ = "no usable /dev/fuse";
        return;
    }
    std::filesystem::create_directories(backing_);
    std::filesystem::create_directories(mnt_);
    const std::string err = dir + "/flakyfs.err";
    const std::string delay = std::to_string(delay_us);
    // Taken before the fork: if the parent dies before the child's prctl, no death signal comes,
    // but getppid then differs from this value.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Should the test die, the file system unmounts itself.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(127);
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(flakyfs_bin.c_str(), flakyfs_bin.c_str(), backing_.c_str(), mnt_.c_str(), log_.c_str(),
              delay.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) {
        missing_ = "cannot start flakyfs";
        return;
    }
    for (int tries = 0; tries < 1000 && !is_mounted(); ++tries) {
        int ws = 0;
        if (waitpid(pid_, &ws, WNOHANG) == pid_) {
            // The child is reaped and its pid may be reused, so the destructor must not signal it.
            pid_ = -1;
            // flakyfs's first line of complaint, or how it ended when it
            // said nothing: a skip always gives a reason.
            std::string why = read_file(err);
            why = why.substr(0, why.find('\n'));
            if (why.empty())
                why = WIFEXITED(ws) ? "flakyfs exited with status " + std::to_string(WEXITSTATUS(ws))
                                    : "flakyfs ended by signal " + std::to_string(WTERMSIG(ws));
            missing_ = "the mount failed: " + why;
            return;
        }
        sleep_ms(10);
    }
    if (!is_mounted())
        missing_ = "the mount did not appear in 10 s";
}

flaky_mount::~flaky_mount() {
    if (pid_ > 0) {
        // SIGTERM ends the file system's loop, which unmounts.
        kill(pid_, SIGTERM);
        // Up to 500 waits of 10 ms, 5 s in all. A stopped process does not act on SIGTERM, but the
        // SIGKILL below ends it even so.
        for (int tries = 0; tries < 500 && !reaped(pid_); ++tries)
            sleep_ms(10);
        if (!reaped(pid_)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A file system that died leaves its mount behind, unusable.
    if (is_mounted()) {
        const std::string cmd = "fusermount3 -u -z '" + mnt_ + "' 2>/dev/null || umount -l '" + mnt_ + "'";
        const int ignored = std::system(cmd.c_str());
        (void)ignored;
    }
}

bool flaky_mount::is_mounted() const {
    // The mount of a file system that is gone answers ENOTCONN.
    struct stat here {}, above {};
    if (stat(mnt_.c_str(), &here) != 0)
        return errno == ENOTCONN;
    // A mounted file system has a device number of its own; until it appears, mnt_ is a plain
    // directory on the device of dir_.
    return stat(dir_.c_str(), &above) == 0 && here.st_dev != above.st_dev;
}

std::vector<std::string> flaky_mount::flushes(const std::string &name) const {
    // Each log entry is read as two words, path and result. Logged paths start with a slash, so
    // the name "out" matches "/out". A log that cannot be read gives an empty list.
    std::istringstream lines(read_file(log_));
    std::vector<std::string> results;
    std::string path, result;
    while (lines >> path >> result)
        if (path == "/" + name)
            results.push_back(result);
    return results;
}

} // namespace dispvop::test
