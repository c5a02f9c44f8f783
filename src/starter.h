// Starting the workers. One thread, the starter, makes every worker, as
// they are asked for: its descriptor table holds none of the process's
// descriptors, so theirs, copies of it, hold none either, and no other
// thread ever copies or closes one of the process's.
#ifndef DISPVOP_STARTER_H
#define DISPVOP_STARTER_H

#include "driver.h"
#include "eventcount.h"
#include "handover.h"
#include "pool_limits.h"

#include <atomic>
#include <pthread.h>

namespace dispvop {

// Shared between the writer, the starter and the workers:
//   asked_         workers wanted; the starter makes up to this many;
//   cannot_start_  the starter could not make a worker it was asked for
//                  (it makes none after that), or it or a worker has no
//                  table of its own: once none is live, the writer takes
//                  files itself;
//   live_          workers made or being made, and not yet ended;
//   workers_       workers made, the starter's alone while it is making
//                  them (making_);
//   making_        the starter is at work, not waiting to be asked: until
//                  it has its table and its first workers, and while it
//                  makes more;
//   start_         eventcount: workers asked for, every file claimed, or
//                  the writer stopped.
class starter {
public:
    // The workers do hand-over h's work.
    explicit starter(handover &h);
    starter(const starter &) = delete;
    starter &operator=(const starter &) = delete;

    // Makes the starter, which makes n workers; false when it cannot be
    // made.
    bool start(unsigned n);
    // More workers wanted: at least n.
    void ask(unsigned n);
    bool asked_all() const { return asked_.load(std::memory_order_relaxed) >= pool_limits::max_workers; }
    bool cannot_start() const { return cannot_start_.load(std::memory_order_acquire); }
    bool none_live() const { return live_.load(std::memory_order_acquire) == 0; }

    // Once the hand-over has stopped: joins every worker made, and the
    // starter if it is at work; a starter waiting to be asked, or ended
    // once every file was claimed, makes no more and holds no descriptor,
    // and is left to the process's exit.
    void join();

private:
    static void *run_starter(void *p);
    void make_workers();
    bool empty_table();
    bool spawn(unsigned n);
    static void *run_worker(void *p);
    void work(unsigned k);

    struct worker_arg {
        starter *owner;
        unsigned index;
    };

    handover &handover_;

    pthread_t starter_thread_{};
    bool starter_started_ = false;

    std::atomic<unsigned> asked_{0};
    std::atomic<bool> cannot_start_{false};
    std::atomic<unsigned> live_{0};
    std::atomic<bool> making_{true};
    eventcount start_;

    unsigned workers_ = 0;
    pthread_t threads_[pool_limits::max_workers];
    worker_arg args_[pool_limits::max_workers];
};

} // namespace dispvop

#endif
