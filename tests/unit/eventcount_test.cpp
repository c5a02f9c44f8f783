#include "eventcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sched.h>
#include <string>
#include <thread>

using namespace dispvop;

namespace {

// A woken waiter runs again within microseconds, under an emulator within
// milliseconds: one that has not returned a second after the notify did
// slept through it.
constexpr long long grace_ns = 1'000'000'000;
// The bound of a wait that a notify should end: past the grace, so that a
// lost wake-up ends as a counted miss, not as a hang.
constexpr long long wake_timeout_ns = 2 * grace_ns;
// The bound of a wait that nothing ends.
constexpr long long idle_timeout_ns = 20'000'000;

// Rounds of each handshake. A store buffer lets a load pass an earlier
// store only when both threads are at it at once, and a one-sided handshake
// loses a wake-up once in tens to thousands of rounds: many rounds. A
// round costs microseconds natively, under a thread sanitizer too, and less
// under qemu-user, where the arm64 build runs here.
#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned rounds = 50'000;
#else
constexpr unsigned rounds = 200'000;
#endif
// Each lost wake-up costs a grace or a timeout: a faulty handshake ends
// after a few.
constexpr unsigned enough_misses = 3;

// With one CPU to run on (taskset -c 0), the two threads take turns: no
// load passes a store of the other thread, a spin only waits for the next
// time slice, and a few rounds show the handshake works.
bool one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}
const bool alone = one_cpu();
const unsigned rounds_here = alone ? 200 : rounds;
const unsigned spins = alone ? 0 : 100'000;

void pause_polls(unsigned n) {
    for (unsigned k = 0; k < n; ++k)
        cpu_relax();
}

// Both threads arrive at round r; each leaves once the other has.
void meet(std::atomic<unsigned> &arrived, unsigned r) {
    arrived.fetch_add(1, std::memory_order_acq_rel);
    for (unsigned k = 0; arrived.load(std::memory_order_acquire) < 2 * r; ++k) {
        if (k < spins)
            cpu_relax();
        else
            std::this_thread::yield();
    }
}

// Polls until `done` holds or the clock passes `deadline`.
template <typename Done> bool await(Done &&done, long long deadline) {
    for (unsigned k = 0; !done(); ++k) {
        if (k < (alone ? 0u : 10'000u)) {
            cpu_relax();
            continue;
        }
        if (now_ns() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

} // namespace

// What a notify between a waiter's prepare() and its wait() does: a wake
// returns the wait at once and moves the key on; without one the wait
// returns by its timeout. A notify that finds nobody prepared moves nothing.
TEST(Eventcount, NotifyAfterPrepare) {
    const struct {
        const char *what;
        void (*between)(eventcount &);
        bool wakes;
    } rows[] = {
        {"notify", [](eventcount &ec) { ec.notify(); }, true},
        {"notify_if wanted", [](eventcount &ec) { ec.notify_if([] { return true; }); }, true},
        {"notify_if not wanted", [](eventcount &ec) { ec.notify_if([] { return false; }); }, false},
        {"nothing", [](eventcount &) {}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        eventcount ec;
        const std::uint32_t key = ec.prepare();
        row.between(ec);
        const long long begun = now_ns();
        ec.wait(key, row.wakes ? wake_timeout_ns : idle_timeout_ns);
        if (row.wakes) {
            EXPECT_LT(now_ns() - begun, grace_ns) << "the wait slept through a notify";
        }
        const std::uint32_t next = ec.prepare();
        ec.cancel();
        EXPECT_EQ(next != key, row.wakes);
        ec.notify();
        EXPECT_EQ(ec.prepare(), next) << "a notify with nobody prepared moved the key";
        ec.cancel();
    }
}

namespace {

enum class waiter { wait, wait_until };
enum class notifier { notify, notify_if };

struct handshake_case {
    const char *name;
    waiter w;
    notifier n;
};

// Rounds of one waiter and one notifier. In round r the notifier stores r
// as published and notifies; the waiter, which wants round r (stored before
// it prepares, for notify_if), waits until published is r. A round in which
// the waiter has not returned a grace after the notify returned is a miss.
// Each round moves the notifier's store by a poll against the waiter's
// prepare(): the notifier counts the waiter's checks, so that under the
// timing noise of an emulator its store still lands at the end of the spin
// of wait_until().
struct handshake {
    explicit handshake(const handshake_case &c) : kind(c) {}

    void wait_side() {
        for (unsigned r = 1;; ++r) {
            checks.store(0, std::memory_order_relaxed);
            meet(arrived, r);
            if (stop.load(std::memory_order_relaxed))
                return;
            pause_polls(lead(r) < 0 ? unsigned(-lead(r)) : 0);
            wanted.store(r, std::memory_order_relaxed);
            unsigned n = 0;
            const auto holds = [this, r, &n] {
                checks.store(++n, std::memory_order_relaxed);
                return published.load(std::memory_order_acquire) == r;
            };
            if (kind.w == waiter::wait_until) {
                wait_until(ec, holds);
            } else {
                while (!holds()) {
                    const std::uint32_t key = ec.prepare();
                    if (holds()) {
                        ec.cancel();
                        break;
                    }
                    ec.wait(key, wake_timeout_ns);
                }
            }
            done.store(r, std::memory_order_release);
        }
    }

    void notify_side() {
        for (unsigned r = 1;; ++r) {
            if (r > rounds_here || misses >= enough_misses)
                stop.store(true, std::memory_order_relaxed);
            meet(arrived, r);
            if (stop.load(std::memory_order_relaxed))
                return;
            // Bounded, for a waiter that sleeps before it has checked as often.
            for (unsigned k = 0; checks.load(std::memory_order_relaxed) < after() && k < 1'000'000; ++k) {
                if (alone)
                    std::this_thread::yield();
                else
                    cpu_relax();
            }
            pause_polls(lead(r) > 0 ? unsigned(lead(r)) : 0);
            published.store(r, std::memory_order_release);
            if (kind.n == notifier::notify)
                ec.notify();
            else
                ec.notify_if([this, r] { return wanted.load(std::memory_order_relaxed) == r; });
            const long long notified = now_ns();
            const auto returned = [this, r] { return done.load(std::memory_order_acquire) == r; };
            if (await(returned, notified + grace_ns)) {
                ++passed;
                continue;
            }
            ++misses;
            // A waiter in wait_until() has no timeout: it is woken by hand.
            while (!await(returned, now_ns() + 1'000'000))
                if (kind.w == waiter::wait_until)
                    ec.notify();
        }
    }

    // The notifier stores once the waiter has begun check after(), lead()
    // polls later; a negative lead delays the waiter instead. A bare wait()
    // prepares after its first check, wait_until() after its spin and one
    // check more.
    unsigned after() const { return kind.w == waiter::wait_until ? spin_polls : 0; }
    int lead(unsigned r) const { return kind.w == waiter::wait_until ? int(r % 32) : int(r % 16) - 8; }

    const handshake_case kind;
    eventcount ec;
    alignas(64) std::atomic<unsigned> checks{0};
    alignas(64) std::atomic<unsigned> published{0};
    std::atomic<unsigned> wanted{0};
    std::atomic<unsigned> done{0};
    std::atomic<unsigned> arrived{0};
    std::atomic<bool> stop{false};
    unsigned passed = 0;
    unsigned misses = 0;
};

void PrintTo(const handshake_case &c, std::ostream *os) { *os << c.name; }

class Handshake : public testing::TestWithParam<handshake_case> {};

} // namespace

TEST_P(Handshake, NoLostWakeUp) {
    handshake h(GetParam());
    std::thread waiting([&h] { h.wait_side(); });
    h.notify_side();
    waiting.join();
    EXPECT_EQ(h.misses, 0u) << "wake-ups lost: " << h.misses << ", after " << h.passed << " rounds woken";
}

INSTANTIATE_TEST_SUITE_P(Eventcount, Handshake,
                         testing::Values(handshake_case{"Wait_Notify", waiter::wait, notifier::notify},
                                         handshake_case{"Wait_NotifyIf", waiter::wait, notifier::notify_if},
                                         handshake_case{"WaitUntil_Notify", waiter::wait_until, notifier::notify},
                                         handshake_case{"WaitUntil_NotifyIf", waiter::wait_until,
                                                        notifier::notify_if}),
                         [](const testing::TestParamInfo<handshake_case> &info) { return info.param.name; });

namespace {

// A waiter whose condition comes to hold, and is notified, just after one
// of its looks: the condition makes itself true on its nth call, which
// still reads false, and notifies from the waiter's own thread, where no
// waiter has announced itself. Whatever n, the wait returns, and says the
// condition holds; a wait that sleeps without looking again once it has
// announced itself sleeps for ever at the n of its last look before that.
struct self_made {
    eventcount ec;
    unsigned nth = 0;
    unsigned calls = 0;
    std::atomic<bool> holds{false};

    bool operator()() {
        if (++calls != nth)
            return holds.load(std::memory_order_acquire);
        holds.store(true, std::memory_order_release);
        ec.notify();
        return false;
    }
};

// Far longer than a woken wait takes, under an emulator or a sanitizer
// too: a wait still asleep then has slept through its condition.
constexpr long long hang_ns = 20'000'000'000;

} // namespace

TEST(Eventcount, ConditionMadeTrueJustAfterALook) {
    const struct {
        const char *what;
        bool spins;
        long long timeout_ns; // a timeout no row reaches, or none
    } rows[] = {
        {"wait_until", true, 0},
        {"wait_until, timed", true, 3600'000'000'000},
        {"sleep_until", false, 0},
        {"sleep_until, timed", false, 3600'000'000'000},
    };
    for (const auto &row : rows) {
        // Each look before the wait would sleep: the spin's, and the one
        // after the wait has announced itself.
        const unsigned looks = (row.spins ? spin_polls : 0) + 1;
        for (unsigned n = 1; n <= looks; ++n) {
            SCOPED_TRACE(std::string(row.what) + ", made true after look " + std::to_string(n));
            self_made cond;
            cond.nth = n;
            std::atomic<bool> returned{false};
            bool held = false;
            std::thread waiter([&] {
                held = row.spins ? wait_until(cond.ec, std::ref(cond), row.timeout_ns)
                                 : sleep_until(cond.ec, std::ref(cond), row.timeout_ns);
                returned.store(true, std::memory_order_release);
            });
            const long long limit = now_ns() + hang_ns;
            while (!returned.load(std::memory_order_acquire) && now_ns() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            const bool hung = !returned.load(std::memory_order_acquire);
            // Woken by hand, so that the thread can be joined.
            while (!returned.load(std::memory_order_acquire)) {
                cond.ec.notify();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            waiter.join();
            ASSERT_FALSE(hung) << "the wait slept through a condition that held";
            EXPECT_TRUE(held);
            EXPECT_EQ(cond.calls, n + 1) << "looks after the condition held";
        }
    }
}
