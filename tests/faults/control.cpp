#include "control.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace dispvop::test {

faults &faults::rule(const std::string &text) {
    rules_ += text + "\n";
    return *this;
}

std::vector<std::string> faults::env(const std::string &record) const {
    std::vector<std::string> e = {"LD_PRELOAD=" DISPVOP_FAULTS_LIB, "DISPVOP_FAULTS=" + rules_};
    if (!record.empty())
        e.push_back("DISPVOP_FAULTS_RECORD=" + record);
    return e;
}

namespace {
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

bool call::read_only() const {
    const unsigned long flags = std::strtoul(args.at(0).c_str(), nullptr, 16);
    return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC | O_APPEND)) == 0;
}

std::vector<call> read_record(const std::string &path) {
    std::vector<call> record;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        call c;
        words >> c.name >> c.result >> c.tid;
        std::string w;
        if (c.name == "open") {
            // The flags, then the path to the end of the line.
            words >> w;
            c.args.push_back(w);
            std::getline(words >> std::ws, w);
            c.args.push_back(w);
        } else {
            while (words >> w)
                c.args.push_back(w);
        }
        // A coverage build writes its counters at exit through the same
        // open: those calls are the build's, not the tool's.
        if (c.name == "open" && ends_with(c.path(), ".gcda"))
            continue;
        record.push_back(c);
    }
    return record;
}

std::vector<std::string> opened(const std::vector<call> &record) {
    std::vector<std::string> paths;
    for (const call &c : record)
        if (c.name == "open")
            paths.push_back(c.path());
    return paths;
}

namespace {
void wake(int) {}
} // namespace

gate::gate(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the FIFO " + path_);
}

gate::~gate() {
    if (fd_ >= 0)
        close(fd_);
    unlink(path_.c_str());
}

bool gate::reached(child &c) {
    // The open blocks until the held call opens the FIFO; a timer breaks
    // in now and then to see whether the child is still on its way there.
    struct sigaction wake_up {}, old {};
    wake_up.sa_handler = wake;
    sigemptyset(&wake_up.sa_mask);
    sigaction(SIGALRM, &wake_up, &old);
    const itimerval tick{{0, 100000}, {0, 100000}}, off{};
    setitimer(ITIMER_REAL, &tick, nullptr);
    while (fd_ < 0) {
        fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0 && (errno != EINTR || !c.running() || c.seconds_left() <= 0))
            break;
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    return fd_ >= 0;
}

void gate::release() {
    if (fd_ < 0)
        return;
    // A child ended at its time limit has left the FIFO without a reader:
    // the write fails rather than ending the test with SIGPIPE.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const char byte = 'x';
    while (write(fd_, &byte, 1) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &old, nullptr);
    close(fd_);
    fd_ = -1;
}

} // namespace dispvop::test
