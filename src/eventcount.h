// The one way a thread of the worker pool waits for another: an
// eventcount, made of a sequence word that a futex sleeps on and a count
// of the threads about to sleep.
#ifndef DISPVOP_EVENTCOUNT_H
#define DISPVOP_EVENTCOUNT_H

#include <atomic>
#include <cstdint>

namespace dispvop {

// A waiter that finds its condition false calls prepare(), checks the
// condition again, and then either cancel()s (it now holds) or wait()s
// with the key prepare() gave. A thread that makes a condition true stores
// what it publishes, then calls notify().
//
// Why no wake-up is lost. The waiter does  W1: waiters += 1, fence,
// R1: key = seq, R2: load the condition.  The notifier does  W2: store
// the condition, fence, R3: load waiters, and if it is not 0, seq += 1 and
// FUTEX_WAKE.  The two full fences order W1 before R2 and W2 before R3 on
// every machine, and between two seq_cst fences one of the two stores is
// seen by the other thread's load: either R2 sees the condition (the
// waiter does not sleep) or R3 sees the waiter. In the second case the
// increment of seq comes after R1 or before it. After it, FUTEX_WAIT
// finds seq != key and returns at once, or the wake that follows finds
// the waiter queued: the kernel compares and queues under the same lock
// that the wake takes. Before it, R1 reads the incremented seq, whose
// release makes W2 visible to R2: the waiter sees the condition.
//
// The fences are written out rather than left to seq_cst stores and loads:
// an emulator that maps those to plain moves on x86, as qemu-user does for
// arm64, lets a store pass a later load, and a wake-up is then lost.
class eventcount {
public:
    std::uint32_t prepare() noexcept {
        waiters_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return seq_.load(std::memory_order_acquire);
    }

    void cancel() noexcept { waiters_.fetch_sub(1, std::memory_order_relaxed); }

    // Sleeps until a notify() after prepare() returned `key`, for at most
    // timeout_ns nanoseconds if that is not 0. The caller checks its
    // condition afterwards: a wake may be early or spurious.
    void wait(std::uint32_t key, long long timeout_ns = 0) noexcept;

    void notify() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_relaxed) != 0)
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

// Returns once cond() holds: a short spin, then sleeps on `ec`.
template <typename Cond> void wait_until(eventcount &ec, Cond &&cond) {
    for (unsigned k = 0; k < spin_polls; ++k) {
        if (cond())
            return;
        cpu_relax();
    }
    while (!cond()) {
        const std::uint32_t key = ec.prepare();
        if (cond()) {
            ec.cancel();
            return;
        }
        ec.wait(key);
    }
}

} // namespace dispvop

#endif
