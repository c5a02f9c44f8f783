// Makes the calls that the fault library wraps, one step per argument, for
// the library's own tests. Each step adds a line to what is printed at the
// end: its name and its result (-errno for a failure). A thread may have no
// standard output of its own, so nothing is written until then.
//
//     open=PATH      open PATH read-only; the result is the descriptor's
//                    index (from 0), by which read= and close= name it
//     read=K         pread one byte at offset 0 from descriptor K
//     close=K        close descriptor K
//     unshare        unshare(CLONE_FILES)
//     close_range=N  close_range(N, ~0U, CLOSE_RANGE_UNSHARE)
//     interrupt      from now on a signal every millisecond, which breaks
//                    into whatever waits
//     tid            the thread's id
//     pid            syscall(SYS_getpid) less getpid(): 0 where syscall()
//                    passes the call on as it is
//     cpus=N         sched_getaffinity into a mask of N bytes: the CPUs in
//                    it (or -errno)
//     futex=MS       a FUTEX_WAIT through syscall() on a word that holds
//                    what it expects, for at most MS milliseconds (0 on a
//                    wake, or -errno: -ETIMEDOUT once it expires)
//     stale          a FUTEX_WAIT, with no time limit, on a word that no
//                    longer holds what it expects (-EAGAIN at once)
//     munmap         map a page and unmap it
//     mprotect       map a page without access and make it readable
//     malloc=N       allocate N bytes with malloc, and free them (0, or
//                    -errno); likewise calloc=N, realloc=N (growing a
//                    block of 1 byte), aligned_alloc=N, memalign=N,
//                    posix_memalign=N (alignment 64), valloc=N, and new=N
//                    (operator new: -ENOMEM for std::bad_alloc)
//     thread         the steps up to "join" run in a new thread; the
//                    others wait for it at "join" (or, if it cannot be
//                    made, go on from there)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> steps;
std::vector<int> fds;
std::string out;

void say(const std::string &step, long result) { out += step + " " + std::to_string(result) + "\n"; }

long result_of(long ret) { return ret < 0 ? -errno : ret; }

int fd_at(const std::string &index) { return fds.at(std::stoul(index)); }

void on_alarm(int) {}

void interrupt() {
    struct sigaction sa {};
    sa.sa_handler = on_alarm; // no SA_RESTART: waits fail with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
}

// Allocates n bytes as `how` says and frees them: 0, or -errno.
long allocate(const std::string &how, std::size_t n) {
    void *p = nullptr;
    errno = 0;
    if (how == "malloc") {
        p = std::malloc(n);
    } else if (how == "calloc") {
        p = std::calloc(1, n);
    } else if (how == "realloc") {
        void *const one = std::malloc(1);
        // A failed realloc leaves the byte; the compiler is not to take it
        // for freed.
        void *volatile kept = one;
        p = std::realloc(one, n);
        if (p == nullptr)
            std::free(kept);
    } else if (how == "aligned_alloc") {
        p = aligned_alloc(64, (n + 63) / 64 * 64);
    } else if (how == "memalign") {
        p = memalign(64, n);
    } else if (how == "posix_memalign") {
        if (const int err = posix_memalign(&p, 64, n))
            return -err;
    } else if (how == "valloc") {
        p = valloc(n);
    } else {
        try {
            // Kept where the compiler cannot drop the pair.
            static char *volatile kept;
            kept = new char[n];
            delete[] kept;
            return 0;
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        }
    }
    const long ret = p != nullptr ? 0 : -errno;
    std::free(p);
    return ret;
}

std::size_t run_steps(std::size_t i);

void *thread_main(void *next) {
    auto &i = *static_cast<std::size_t *>(next);
    i = run_steps(i);
    return nullptr;
}

// Runs the steps from i up to "join" or the end; the index where it stopped.
std::size_t run_steps(std::size_t i) {
    for (; i < steps.size(); ++i) {
        const std::string &step = steps[i];
        const std::size_t eq = step.find('=');
        const std::string name = step.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
        char byte;
        if (name == "join") {
            return i;
        } else if (name == "open") {
            const int fd = open(value.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                fds.push_back(fd);
            say(name, fd < 0 ? -errno : long(fds.size()) - 1);
        } else if (name == "read") {
            say(name, result_of(pread(fd_at(value), &byte, 1, 0)));
        } else if (name == "close") {
            say(name, result_of(close(fd_at(value))));
        } else if (name == "unshare") {
            say(name, result_of(unshare(CLONE_FILES)));
        } else if (name == "close_range") {
            say(name, result_of(close_range(unsigned(std::stoul(value)), ~0U, CLOSE_RANGE_UNSHARE)));
        } else if (name == "interrupt") {
            interrupt();
            say(name, 0);
        } else if (name == "malloc" || name == "calloc" || name == "realloc" || name == "aligned_alloc" ||
                   name == "memalign" || name == "posix_memalign" || name == "valloc" || name == "new") {
            say(name, allocate(name, std::stoul(value)));
        } else if (name == "tid") {
            say(name, syscall(SYS_gettid));
        } else if (name == "pid") {
            say(name, syscall(SYS_getpid) - getpid());
        } else if (name == "cpus") {
            const std::size_t size = std::stoul(value);
            cpu_set_t *const set = CPU_ALLOC(8 * size);
            const int ret = sched_getaffinity(0, size, set);
            say(name, ret == 0 ? CPU_COUNT_S(size, set) : -errno);
            CPU_FREE(set);
        } else if (name == "futex" || name == "stale") {
            unsigned word = 0;
            const long ms = name == "futex" ? std::stol(value) : 0;
            const timespec limit{ms / 1000, (ms % 1000) * 1000000};
            say(name, result_of(syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, name == "futex" ? 0 : 1,
                                        name == "futex" ? &limit : nullptr, nullptr, 0)));
        } else if (name == "mprotect") {
            void *const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            say(name, page == MAP_FAILED ? -errno : result_of(mprotect(page, 4096, PROT_READ)));
        } else if (name == "mmap") {
            void *const page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            say(name, page == MAP_FAILED ? -errno : 0);
        } else if (name == "munmap") {
            void *const page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            say(name, page == MAP_FAILED ? -errno : result_of(munmap(page, 4096)));
        } else if (name == "thread") {
            // The thread's lines go after this one, which is put in its
            // place once the thread is done with `out`.
            const std::size_t at = out.size();
            std::size_t next = i + 1;
            pthread_t t;
            const int err = pthread_create(&t, nullptr, thread_main, &next);
            if (err == 0)
                pthread_join(t, nullptr);
            out.insert(at, name + " " + std::to_string(-err) + "\n");
            while (next < steps.size() && steps[next] != "join")
                ++next;
            i = next;
        } else {
            std::fprintf(stderr, "probe: no step %s\n", step.c_str());
            std::exit(2);
        }
    }
    return i;
}

} // namespace

int main(int argc, char **argv) {
    steps.assign(argv + 1, argv + argc);
    run_steps(0);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    std::fputs(out.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
