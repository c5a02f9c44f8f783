// The timeline's slots (timeline.h); compiled into dispvop-timeline only.
#include "timeline.h"

#include "clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace dispvop::timeline {

namespace {

const char *const names[] = {"main_begun",  "cpus_counted",  "descriptors_counted", "starter_made",
                             "starter_begun", "table_taken", "worker_made",         "worker_begun",
                             "first_claim", "report_written", "thread_ended",       "joined",
                             "exited"};
static_assert(sizeof names / sizeof names[0] == exited + 1, "a name for each step");

// Marks past the last slot are dropped (a run of many writes).
constexpr unsigned slots = 8192;

struct slot {
    std::atomic<long long> ns;
    int cpu; // where the thread ran at the mark: who waited on whose CPU
    // (step << 16 | thread) + 1, stored after ns; 0 while unwritten, so
    // that a thread still running at exit (a detached starter) is seen
    // whole or not at all.
    std::atomic<unsigned> what;
};

slot marks[slots];
std::atomic<unsigned> used{0};

} // namespace

void mark(step s, unsigned thread) {
    const unsigned i = used.fetch_add(1, std::memory_order_relaxed);
    if (i >= slots)
        return;
    marks[i].ns.store(now_ns(), std::memory_order_relaxed);
    marks[i].cpu = sched_getcpu();
    marks[i].what.store((unsigned(s) << 16 | thread) + 1, std::memory_order_release);
}

void write_out() {
    const char *path = std::getenv("DISPVOP_TIMELINE_OUT");
    if (path == nullptr || *path == '\0')
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    long long origin = 0;
    unsigned n = used.load(std::memory_order_relaxed);
    if (n > slots)
        n = slots;
    for (unsigned i = 0; i < n; ++i) {
        if (marks[i].what.load(std::memory_order_acquire) == unsigned(main_begun << 16) + 1) {
            origin = marks[i].ns.load(std::memory_order_relaxed);
            break;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        const unsigned w = marks[i].what.load(std::memory_order_acquire);
        if (w == 0)
            continue;
        char line[80];
        const int len = std::snprintf(line, sizeof line, "%s %u %lld %d\n", names[(w - 1) >> 16], (w - 1) & 0xFFFF,
                                      marks[i].ns.load(std::memory_order_relaxed) - origin, marks[i].cpu);
        if (len > 0 && write(fd, line, std::size_t(len)) != len)
            break;
    }
    close(fd);
}

} // namespace dispvop::timeline
