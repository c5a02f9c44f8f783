// parts: times, once in a fresh process as a run meets them, the parts of
// a pooled run that can be measured alone, for the timeline of
// bench/run.sh. Prints "part ns" lines.
//
//   parts census   usable_cpus() and descriptor_free(), one after the other
//   parts thread   pthread_create of a thread on a stack mapped as the
//                  pool maps its workers': until create returns, and until
//                  the thread's first instruction
#include "clock.h"
#include "pool_limits.h"
#include "run_limits.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::atomic<long long> begun{0};

void *first_instruction(void *) {
    begun.store(dispvop::now_ns(), std::memory_order_relaxed);
    return nullptr;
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
    std::fprintf(stderr, "usage: parts census|thread\n");
    return 2;
}
