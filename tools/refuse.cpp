#include "refuse.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace dispvop::refuse {

namespace {

constexpr const char *names[] = {"unshare", "close_range", "openat2"};
constexpr std::size_t count = sizeof names / sizeof names[0];

// System call numbers differ between architectures, and one process may
// run another's code (a 32-bit program from a 64-bit shell): the filter
// compares each architecture's own numbers. x32 code (x86_64 numbers with
// bit 30 set) is not covered; nothing here is built for it.
struct arch_calls {
    std::uint32_t arch;
    std::uint32_t nr[count]; // in the order of `names`
};
constexpr arch_calls arches[] = {
    {AUDIT_ARCH_X86_64, {272, 436, 437}},
    {AUDIT_ARCH_I386, {310, 436, 437}},
    {AUDIT_ARCH_AARCH64, {97, 436, 437}},
    {AUDIT_ARCH_S390X, {303, 436, 437}},
};

// The table against this build's own headers.
constexpr std::uint32_t own_arch =
#if defined(__x86_64__) && !defined(__ILP32__)
    AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    AUDIT_ARCH_I386;
#elif defined(__aarch64__)
    AUDIT_ARCH_AARCH64;
#elif defined(__s390x__)
    AUDIT_ARCH_S390X;
#else
    0;
#endif
constexpr bool table_matches_headers() {
    for (const arch_calls &a : arches)
        if (a.arch == own_arch)
            return a.nr[0] == __NR_unshare
#ifdef __NR_close_range
                   && a.nr[1] == __NR_close_range
#endif
#ifdef __NR_openat2
                   && a.nr[2] == __NR_openat2
#endif
                ;
    return true;
}
static_assert(table_matches_headers(), "system call numbers differ from this build's headers");

} // namespace

unsigned call_named(const std::string &name) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == names[i])
            return 1u << i;
    return 0;
}

bool calls_named(const std::string &list, unsigned &calls) {
    calls = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const unsigned bit = call_named(list.substr(start, comma - start));
        if (bit == 0)
            return false;
        calls |= bit;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

int install(unsigned calls) {
    // Per architecture: its number compared, then each refused call's
    // number, then allowed. A refused call jumps to the last instruction.
    constexpr std::size_t most = 1 + std::size(arches) * (3 + count) + 2;
    sock_filter prog[most];
    std::size_t to_refusal[std::size(arches) * count];
    std::size_t n = 0, jumps = 0;
    prog[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    for (const arch_calls &a : arches) {
        const std::size_t check = n++;
        prog[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        for (std::size_t i = 0; i < count; ++i) {
            if ((calls & (1u << i)) != 0) {
                to_refusal[jumps++] = n;
                prog[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.nr[i], 0, 0);
            }
        }
        prog[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        // Another architecture: on to its check, the arch still loaded.
        prog[check] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.arch, 0, std::uint8_t(n - check - 1));
    }
    prog[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const std::size_t refusal = n;
    prog[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    for (std::size_t j = 0; j < jumps; ++j)
        prog[to_refusal[j]].jt = std::uint8_t(refusal - to_refusal[j] - 1);

    const sock_fprog fprog{static_cast<unsigned short>(n), prog};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0)
        return errno;
    return 0;
}

} // namespace dispvop::refuse
