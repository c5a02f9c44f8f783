#include "eventcount.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dispvop {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics");

void eventcount::wait(std::uint32_t key, long long timeout_ns) noexcept {
    timespec limit{time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
    // Returns at once if seq has moved on since prepare(); EINTR and a
    // timeout are early wakes, which the caller's check covers.
    syscall(SYS_futex, &seq_, FUTEX_WAIT_PRIVATE, key, timeout_ns > 0 ? &limit : nullptr, nullptr, 0);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void eventcount::wake() noexcept {
    seq_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &seq_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace dispvop
