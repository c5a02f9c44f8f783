// The one way a thread of the worker pool waits for another: an
// eventcount, made of a sequence word that a futex sleeps on and a count
// of the threads about to sleep.
#ifndef DISPVOP_EVENTCOUNT_H
#define DISPVOP_EVENTCOUNT_H

#include "clock.h"

#include <atomic>
#include <cstdint>

namespace dispvop {

// A waiter that finds its condition false calls prepare(), checks the
// condition again, and then either cancel()s (it now holds) or wait()s
// with the key prepare() gave: sleep_until, below, and nothing else. A
// thread that makes a condition true stores what it publishes, then calls
// notify().
//
// Why no wake-up is lost. The waiter does  A: waiters += 1,  then loads
// the key from seq and checks its condition. The notifier stores the
// condition, then does  B: waiters += 0,  and if that read a waiter,
// increments seq and calls FUTEX_WAKE. A and B are read-modify-writes of
// one word, so one comes before the other. If B comes after A, it reads
// the waiter: then either the waiter's key is older than the increment,
// and FUTEX_WAIT returns at once or is woken (the kernel compares and
// queues under the lock the wake takes), or the key is the incremented
// value, whose release made the condition visible to the check that
// follows. If B comes before A, A reads what B wrote, and B's release
// makes the condition visible to the waiter's check: it does not sleep.
//
// Both sides use a read-modify-write, not a plain store and a load,
// because between a store and a later load of another word a CPU with a
// store buffer (and an emulator such as qemu-user that runs arm64 code on
// x86) may let the load go first; a read-modify-write is a full barrier
// on every machine and under every emulator.
class eventcount {
public:
    std::uint32_t prepare() noexcept {
        waiters_.fetch_add(1, std::memory_order_acq_rel);
        return seq_.load(std::memory_order_acquire);
    }

    void cancel() noexcept { waiters_.fetch_sub(1, std::memory_order_relaxed); }

    // Sleeps until a notify() after prepare() returned `key`, for at most
    // timeout_ns nanoseconds if that is not 0. The caller checks its
    // condition afterwards: a wake may be early or spurious.
    void wait(std::uint32_t key, long long timeout_ns = 0) noexcept;

    void notify() noexcept {
        if (waiters_.fetch_add(0, std::memory_order_acq_rel) != 0)
            wake();
    }

    // notify(), but only when the waiter wants it: `wanted` reads what the
    // waiter stored before prepare(), which B's read of the waiter makes
    // visible.
    template <typename Wanted> void notify_if(Wanted &&wanted) noexcept {
        if (waiters_.fetch_add(0, std::memory_order_acq_rel) != 0 && wanted())
            wake();
    }

private:
    void wake() noexcept;

    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint32_t> waiters_{0};
};

// Polls of a condition before a waiter sleeps: a few microseconds, enough
// for a hand-off already under way to land, too few to take a CPU from
// the thread that is being waited for.
constexpr unsigned spin_polls = 64;

// A pause between polls of a shared word, easing the core's pipeline and
// its sibling hyperthread.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The short spin before a waiter sleeps: whether cond() came to hold.
template <typename Cond> bool spun_until(Cond &&cond) {
    for (unsigned k = 0; k < spin_polls; ++k) {
        if (cond())
            return true;
        cpu_relax();
    }
    return false;
}

// Sleeps on `ec` until cond() holds, true, or until timeout_ns nanoseconds
// have passed (none if 0), false. Every wait of the pool goes through here,
// so that a waiter always announces itself (prepare) and only then looks
// at its condition before it sleeps: a notify() that came after an earlier
// look, before the waiter announced itself, found nobody to wake, and only
// the look that follows the announcement sees what it published.
template <typename Cond> bool sleep_until(eventcount &ec, Cond &&cond, long long timeout_ns = 0) {
    const long long deadline = timeout_ns > 0 ? now_ns() + timeout_ns : 0;
    for (;;) {
        const std::uint32_t key = ec.prepare();
        if (cond()) {
            ec.cancel();
            return true;
        }
        long long left = 0;
        if (deadline != 0 && (left = deadline - now_ns()) <= 0) {
            ec.cancel();
            return false;
        }
        ec.wait(key, left);
    }
}

// The same after a short spin, for a hand-off that may already be under way.
template <typename Cond> bool wait_until(eventcount &ec, Cond &&cond, long long timeout_ns = 0) {
    return spun_until(cond) || sleep_until(ec, cond, timeout_ns);
}

} // namespace dispvop

#endif
