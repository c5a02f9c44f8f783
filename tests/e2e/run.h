// Runs a program with a given argument vector and captures what it writes.
// Every run has a time limit: the child leads its own process group, and
// the whole group is killed when the limit is reached, so a hang fails the
// test and leaves no process behind.
#ifndef DISPVOP_TEST_RUN_H
#define DISPVOP_TEST_RUN_H

#include "pool_limits.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace dispvop::test {

// The binary under test, and the answer for any file that is not an
// intermediate file.
inline const std::string dispvop_bin = DISPVOP_BIN;
inline const std::string not_vop = "not an intermediate vop file.\n";

struct result {
    std::string out;        // standard output, unless it was redirected
    std::string err;        // standard error
    int status = -1;        // exit status, or -1 when ended by a signal
    int signal = 0;         // the ending signal, if any
    bool timed_out = false; // the time limit was reached and the group killed
};

// Where the child's standard output goes.
enum class stdout_to {
    capture,  // a pipe, read into result.out
    dev_full, // /dev/full: every write fails with ENOSPC
    closed,   // descriptor 1 not open
    terminal, // a pseudo-terminal in raw mode, read into result.out
    file,     // run_options::stdout_file, created or truncated
};

struct run_options {
    stdout_to out = stdout_to::capture;
    bool nonblocking = false; // O_NONBLOCK on the captured standard output
    std::string cwd;          // empty: the test's own
    bool empty_argv = false;  // exec with no argument vector at all
    unsigned timeout = 120;   // seconds until the group is killed; 0: 120
    long max_files = 0;       // RLIMIT_NOFILE of the child; 0: inherited
    // RLIMIT_AS and RLIMIT_STACK in bytes; 0: inherited. Where this runner
    // is itself run by qemu-user, qemu keeps these two for itself and they
    // do not reach the child.
    long max_address_space = 0;
    long max_stack = 0;
    // No address randomisation (setarch -R): the stack a program needs
    // then comes out the same in every run.
    bool no_aslr = false;
    // The CPUs the child may run on (as taskset); empty: inherited.
    std::vector<int> cpus;
    // System calls refused with EPERM ("unshare", "close_range", "openat2"), as a
    // container's seccomp profile refuses them; see refusal_unavailable().
    std::vector<std::string> refuse;
    // Standard error on a pseudo-terminal of its own in raw mode, read into
    // result.err, in place of a pipe.
    bool err_terminal = false;
    std::string stdout_file; // for stdout_to::file
    // For stdout_to::file: written to it through standard output's own
    // descriptor before the program starts, as by a shell's earlier
    // command in `( printf x; exec prog ) > file`.
    std::string stdout_written_before;
    // For stdout_to::file: opened for appending, as `>> file`, not
    // truncated.
    bool stdout_appends = false;
    // Files the child starts with open: each descriptor number (0 replaces
    // standard input) and the path opened read-only into it. Each is opened
    // straight into its number where every lower one is taken, so that no
    // close of a copy reaches its file system.
    std::vector<std::pair<int, std::string>> open_files;
    // Copies of standard output the child starts with, as `3>&1`.
    std::vector<int> stdout_copies;
    // Files the child starts with open for writing, each straight into its
    // number as open_files are, created or truncated, with a byte written
    // through it: a file system that reports a write-back error at the
    // next close then has one pending.
    std::vector<std::pair<int, std::string>> written_files;
    // Standard input closed, as by `<&-`.
    bool stdin_closed = false;
    // Extra "NAME=value" entries for the child, whose environment is
    // otherwise only LC_ALL=C; an LC_ALL entry replaces that one.
    std::vector<std::string> env;
};

// Whether built programs run under an emulator (a cross build).
bool emulated();

// Whether that emulator is qemu-user, which runs the program inside its own
// process: limits on memory and stack then bind qemu too.
bool under_qemu();

// The CPUs this test may run on, which a child given no CPUs inherits. On
// one, a run on fast storage is examined one file at a time: no worker
// starts. Tests of workers skip with this reason there.
std::size_t cpus_given();
extern const char *const one_cpu_given;

// A run this long starts workers before it opens a file, where more than
// one CPU is given.
constexpr std::size_t pooled_files = dispvop::pool_limits::serial_files + 44;

// Why run_options::refuse cannot work here (qemu-user refuses seccomp
// filters for the programs it runs); empty when it does. Found out once,
// by refusing unshare in a child of this process.
const std::string &refusal_unavailable();

// The words that start a built program: the emulator of a cross build, if
// any, then the program. For shell commands that start the tool.
std::vector<std::string> command(const std::string &program);

// A started child, for tests that talk to it while it runs.
class child {
public:
    // Runs `program` with argv[0] = program and then `args`.
    child(const std::string &program, const std::vector<std::string> &args,
          const run_options &opts = {});
    ~child(); // kills the group and reaps the child if wait() was not called
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Reads standard output until what was read so far contains `text`.
    // False at the end of output or at the time limit.
    bool read_until(const std::string &text);

    // What standard output has delivered so far.
    const std::string &out() const { return r_.out; }

    // Its process id.
    pid_t pid() const { return pid_; }

    // Whether the child is still running (not yet exited).
    bool running();

    // Seconds left until the time limit.
    double seconds_left() const;

    // Waits until the child has settled: every one of its threads asleep,
    // and none of them run over a few milliseconds (their counts of
    // context switches unchanged). Standard output is not read meanwhile,
    // so a child writing into a full pipe or terminal settles too. False
    // once the child has ended or at the time limit.
    bool settle();

    // Reads standard output until at least `n` more bytes have come; false
    // at the end of output or at the time limit.
    bool read_some(std::size_t n);

    // wait(), as a reader slower than the child: it lets the child settle
    // before each `piece` bytes it reads, until the end.
    result wait_slowly(std::size_t piece);

    // Reads both streams to their end and waits for the child to exit.
    result wait();

private:
    // Reads whatever is ready, waiting at most `ms`; false when nothing
    // more can come.
    bool pump(int ms);
    void kill_group();
    // Waits for every process of the group; the child's wait status.
    int reap_group();

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    double deadline_ = 0;
    bool waited_ = false;
    result r_;
};

// Runs `program` with argv[0] = program and then `args` to its end.
result run(const std::string &program, const std::vector<std::string> &args,
           const run_options &opts = {});

} // namespace dispvop::test

#endif
