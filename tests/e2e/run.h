// Runs a program with a given argument vector and captures what it writes.
#ifndef DISPVOP_TEST_RUN_H
#define DISPVOP_TEST_RUN_H

#include <string>
#include <vector>

namespace dispvop::test {

// The binary under test, and the answer for any file that is not an
// intermediate file.
inline const std::string dispvop_bin = DISPVOP_BIN;
inline const std::string not_vop = "not an intermediate vop file.\n";

struct result {
    std::string out;  // standard output, unless it was redirected
    std::string err;  // standard error
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the ending signal, if any
};

// Where the child's standard output goes.
enum class stdout_to { capture, dev_full, closed };

struct run_options {
    stdout_to out = stdout_to::capture;
    std::string cwd;         // empty: the test's own
    bool empty_argv = false; // exec with no argument vector at all
    unsigned timeout = 0;    // seconds before SIGALRM ends the child; 0: none
    long max_files = 0;      // RLIMIT_NOFILE of the child; 0: inherited
};

// Runs `program` with argv[0] = program and then `args`, LC_ALL=C.
result run(const std::string &program, const std::vector<std::string> &args,
           const run_options &opts = {});

} // namespace dispvop::test

#endif
