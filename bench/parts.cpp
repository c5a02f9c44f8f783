// parts: times, once in a fresh process as a run meets them, the parts of
// a pooled run that can be measured alone, for the timeline of
// bench/run.sh. Prints "part ns" lines.
//
//   parts census   usable_cpus() and descriptor_free(), one after the other
//   parts thread   pthread_create of a thread on a stack mapped as the
//                  pool maps its workers': until create returns, and until
//                  the thread's first instruction
//   parts examine N NAME...
//                  the files examined as workers examine them, on N new
//                  threads, each with a table and credentials of its own
//                  and a share of consecutive files: from their release,
//                  once all are made and running, to the last one's end.
//                  No hand-over and no stagger: what the examining alone
//                  costs on CPUs that have not run it yet.
#include "clock.h"
#include "driver.h"
#include "pool_limits.h"
#include "run_limits.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<long long> begun{0};

void *first_instruction(void *) {
    begun.store(dispvop::now_ns(), std::memory_order_relaxed);
    return nullptr;
}

struct share {
    char *const *names;
    std::size_t first, end;
    long long ended;
};
std::atomic<unsigned> ready{0};
std::atomic<bool> released{false};

void *examine_share(void *p) {
    auto &s = *static_cast<share *>(p);
    // As a worker sets itself up (starter::work).
    if (unshare(CLONE_FILES) != 0)
        std::abort();
    const int keep = prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
    if (keep >= 0)
        prctl(PR_SET_KEEPCAPS, keep, 0, 0, 0);
    const bool no_magic = dispvop::magic_links_refusable();
    std::string text;
    text.reserve(dispvop::max_outcome);
    ready.fetch_add(1, std::memory_order_acq_rel);
    while (!released.load(std::memory_order_acquire)) {
    }
    for (std::size_t i = s.first; i < s.end; ++i) {
        text.clear();
        const int fd = no_magic ? dispvop::open_file_no_magic(s.names[i]) : dispvop::open_file(s.names[i], false);
        if (fd >= 0)
            dispvop::examine_fd(fd, text, nullptr);
    }
    s.ended = dispvop::now_ns();
    return nullptr;
}

int examine(unsigned n, char *const *names, std::size_t count) {
    std::vector<share> shares(n);
    std::vector<pthread_t> threads(n);
    for (unsigned k = 0; k < n; ++k) {
        shares[k] = {names, count * k / n, count * (k + 1) / n, 0};
        if (pthread_create(&threads[k], nullptr, examine_share, &shares[k]) != 0)
            return 1;
    }
    while (ready.load(std::memory_order_acquire) < n)
        sched_yield();
    const long long t0 = dispvop::now_ns();
    released.store(true, std::memory_order_release);
    long long last = t0;
    for (unsigned k = 0; k < n; ++k) {
        pthread_join(threads[k], nullptr);
        last = std::max(last, shares[k].ended);
    }
    std::printf("examine %lld\n", last - t0);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    using dispvop::now_ns;
    if (argc == 2 && std::strcmp(argv[1], "census") == 0) {
        const long long t0 = now_ns();
        const unsigned cpus = dispvop::usable_cpus();
        const long long t1 = now_ns();
        const bool free = dispvop::descriptor_free();
        const long long t2 = now_ns();
        std::printf("cpus %lld\ndescriptors %lld\n", t1 - t0, t2 - t1);
        return cpus > 0 && free ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "thread") == 0) {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t size = dispvop::pool_limits::worker_stack;
        void *p = mmap(nullptr, page + size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED || mprotect(static_cast<char *>(p) + page, size, PROT_READ | PROT_WRITE) != 0)
            return 1;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, static_cast<char *>(p) + page, size);
        pthread_t t;
        const long long t0 = now_ns();
        if (pthread_create(&t, &attr, first_instruction, nullptr) != 0)
            return 1;
        const long long t1 = now_ns();
        pthread_join(t, nullptr);
        std::printf("create %lld\nbegun %lld\n", t1 - t0, begun.load(std::memory_order_relaxed) - t0);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "examine") == 0 && std::atoi(argv[2]) > 0)
        return examine(unsigned(std::atoi(argv[2])), argv + 3, std::size_t(argc - 3));
    std::fprintf(stderr, "usage: parts census|thread|examine N NAME...\n");
    return 2;
}
