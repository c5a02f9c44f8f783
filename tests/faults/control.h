// The tests' side of the fault library: composing its rules, reading its
// record of calls, and releasing a call it holds.
#ifndef DISPVOP_TEST_CONTROL_H
#define DISPVOP_TEST_CONTROL_H

#include "run.h"

#include <string>
#include <vector>

namespace dispvop::test {

// Rules for the fault library, in the syntax at the top of faults.cpp,
// and the environment that loads it into the tool.
class faults {
public:
    // Adds one rule, e.g. "pread path=/tmp/x/a errno=EIO".
    faults &rule(const std::string &text);

    // Entries for run_options::env: the library, the rules, and the record
    // file when one is named.
    std::vector<std::string> env(const std::string &record = "") const;

private:
    std::string rules_;
};

// One line of the record: the call, its result (-errno for a failure), the
// thread that made it and its arguments; for open they are the flags and
// the path. A thread's "thread_start" line has the creating thread's id.
struct call {
    std::string name;
    long result = 0;
    long tid = 0;
    std::vector<std::string> args;

    // open only: the path, and whether it was opened read-only without
    // anything that could create or change the file.
    const std::string &path() const { return args.at(1); }
    bool read_only() const;
};

std::vector<call> read_record(const std::string &path);

// The paths of successful and failed opens, in record order.
std::vector<std::string> opened(const std::vector<call> &record);

// A FIFO through which a test releases a call that the library holds
// ("hold=PATH"). The held call opens the FIFO for reading; the test's open
// for writing returns once it has.
class gate {
public:
    explicit gate(std::string path);
    ~gate();
    gate(const gate &) = delete;
    gate &operator=(const gate &) = delete;

    const std::string &path() const { return path_; }

    // Waits until the held call is reached. False if the child exits or
    // its time limit comes first.
    bool reached(child &c);

    // Lets the held call go on.
    void release();

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace dispvop::test

#endif
