// Refusing system calls with EPERM through a seccomp filter, as a
// container's default profile refuses unshare to an unprivileged process.
// For the tests and the benchmark, which run the tool as it runs there. A
// filter needs no privilege: the thread gives up gaining any first.
#ifndef DISPVOP_REFUSE_H
#define DISPVOP_REFUSE_H

#include <string>

namespace dispvop::refuse {

// The calls a filter can refuse, as bits of a set.
enum : unsigned {
    unshare = 1u << 0,
    close_range = 1u << 1,
    openat2 = 1u << 2,
};

// The bit of a call by its name ("unshare", "close_range", "openat2"); 0
// for a name
// not known here.
unsigned call_named(const std::string &name);

// The bits of a comma-separated list of names; false if one is not known.
bool calls_named(const std::string &list, unsigned &calls);

// Makes the calls of the set fail with EPERM in the calling thread and in
// every program it runs from now on, for 64-bit and 32-bit x86, arm64 and
// s390x code alike. 0, or the errno of the refused install (qemu-user
// refuses filters for the programs it runs). Allocates nothing, so it may
// run between fork and exec.
int install(unsigned calls);

} // namespace dispvop::refuse

#endif
