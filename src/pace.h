// How files go, and what the pool's policy makes of it (pool.cpp): when
// storage counts as slow, when the writer examines files itself, and what
// a writer kept waiting calls for. The hand-over tells it; it asks the
// starter for workers.
#ifndef DISPVOP_PACE_H
#define DISPVOP_PACE_H

#include "pool_limits.h"

#include <atomic>
#include <cstddef>

namespace dispvop {

class starter;

// Shared:
//   slow_, slow_count_  slow storage seen, and the files found slow, by
//                       workers and the writer;
//   takes_files_        the writer's own: it examines files itself.
class pace {
public:
    pace(std::size_t first, bool slow) : first_(first), slow_(slow) {}
    pace(const pace &) = delete;
    pace &operator=(const pace &) = delete;

    // The starter to ask for workers; before any thread starts.
    void attach(starter &s) { starter_ = &s; }

    // Slow storage has been found: one file a claim.
    bool slow() const { return slow_.load(std::memory_order_relaxed); }
    // A worker took ns for file i.
    void file_took(std::size_t i, long long ns) {
        if (ns > pool_limits::slow_file_ns)
            found_slow(i);
    }
    // The writer examines files itself: no worker is there, and none is to
    // come soon.
    bool writer_takes_files();
    // Whether a long wait for a claimed file would still change anything.
    bool waits_are_timed() const;
    // The writer has waited stall_ns for a claimed file.
    void writer_stalled();

private:
    void found_slow(std::size_t i);

    const std::size_t first_;
    starter *starter_ = nullptr;
    std::atomic<bool> slow_;
    std::atomic<std::size_t> slow_count_{0};
    bool takes_files_ = false;
};

} // namespace dispvop

#endif
