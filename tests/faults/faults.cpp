// Fault injection for the end-to-end tests, loaded with LD_PRELOAD into the
// built tool. It wraps the calls the tool makes for its files and its
// output, and on instruction fails them, shortens them, or holds them back;
// it also records every wrapped call.
//
// DISPVOP_FAULTS holds rules, one a line. A rule is words separated by
// single spaces:
//
//     CALL [CONDITION ...] ACTION
//
// CALL       open (also open64, openat, openat64, and openat2 made through
//            syscall(), which the C library does not wrap), fstat (also fstat64),
//            pread (also pread64), close (both also made through
//            syscall() on 64-bit hosts), write, poll, pthread_create,
//            unshare, close_range, malloc (every allocation: malloc,
//            calloc, realloc, aligned_alloc, posix_memalign, memalign,
//            valloc, pvalloc, and so operator new, which calls them; a
//            sanitizer's runtime makes its own, out of reach),
//            sched_getaffinity, mmap (also mmap64; one made before this
//            library is set up, as a sanitizer's runtime makes them, is
//            passed on as it is), munmap, mprotect, futex (a FUTEX_WAIT
//            made through syscall(SYS_futex, ...), as the tool's threads
//            wait; every other system call made through syscall() is
//            passed on as it is, and not recorded).
// CONDITION  path=P   the call is on a descriptor opened from path P (for
//                     open: the path argument), as given to open, byte for
//                     byte.
//            fd=N     the call is on descriptor N (poll: its first entry) of
//                     the process's shared table: a thread's private copy
//                     of standard output is not standard output.
//            nth=N    only the Nth call that meets the other conditions
//                     (counting from 1, per rule).
//            first=N  the first N such calls.
//            from=N   the Nth such call and every later one.
//            min=N    malloc only: an allocation of N bytes or more.
//            With no count condition the rule applies to every such call.
//            Every rule counts all the calls that meet its other
//            conditions, whether or not it decides them.
// ACTION     errno=E  fail with errno E (a number or a name such as EIO);
//                     pthread_create returns E and leaves a handle of all
//                     bits set, which no thread has, so that a join of it
//                     crashes (a join of a zero handle fails quietly). A
//                     close still closes the descriptor, as a close that
//                     reports an error does; a close_range closes nothing
//                     and leaves the descriptor table shared, as where the
//                     kernel lacks it.
//                     An allocation returns null (posix_memalign: E) and
//                     allocates nothing; a realloc keeps the block it had.
//            short=N  pread, write only: pass at most N bytes to the real
//                     call.
//            zero     pread, write only: return 0 without doing anything.
//            hold=F   wait until a byte can be read from the FIFO F, then
//                     make the real call. The FIFO is opened for reading,
//                     so the test's open for writing returns once the call
//                     is reached.
//            delay=MS sleep MS milliseconds, then make the real call.
//            hold=F or delay=MS with errno=E: wait so, then fail with E.
//            cpus=N   sched_getaffinity only: succeed with a mask of CPUs
//                     0 to N-1, as on a machine of N CPUs; EINVAL when the
//                     caller's mask holds fewer than N, as the kernel
//                     refuses a mask smaller than its own.
// The first rule that applies to a call decides it. Values hold no spaces.
// Allocations are counted, and decided, from the library's setup on, which
// comes before the program's own initialisers; those the loader and the C
// library make before it always succeed.
//
// DISPVOP_FAULTS_RECORD names a file to which one line is appended per
// wrapped call, after it returns: the call, its result (or -errno when it
// failed; pthread_create: minus the error it returned), the id of the
// thread that made it (gettid), then its arguments (COUNT as the caller
// asked):
//
//     open RESULT TID FLAGS PATH           (FLAGS in hexadecimal; PATH last)
//     fstat RESULT TID FD
//     pread RESULT TID FD COUNT OFFSET
//     close RESULT TID FD
//     write RESULT TID FD COUNT
//     poll RESULT TID FD EVENTS
//     pthread_create RESULT TID
//     unshare RESULT TID FLAGS
//     close_range RESULT TID FIRST LAST FLAGS
//     malloc RESULT TID SIZE               (RESULT 0 for a block)
//     sched_getaffinity RESULT TID SIZE CPUS  (CPUS in the mask it returned)
//     mmap RESULT TID LENGTH               (RESULT 0 for a mapping)
//     munmap RESULT TID LENGTH
//     mprotect RESULT TID LENGTH
//     futex RESULT TID TIMEOUT             (TIMEOUT in microseconds, -1 for
//                                           none; -ETIMEDOUT: it expired)
//
// and a thread made through pthread_create writes, before anything else,
//
//     thread_start 0 TID CREATOR           (CREATOR: the creating thread's id)
//
// An allocation, though, is recorded only when a rule decides it (say with
// delay=0): a line for each would make a record of every string.
//
// Descriptors are matched to paths by a table kept here: one shared by the
// process, and one of its own for a thread that took a private descriptor
// table, with unshare(CLONE_FILES) or close_range(..., CLOSE_RANGE_UNSHARE).
// The private one starts as the kernel's does, a copy of the shared one
// without what close_range closed. The wrappers run in the tool's threads,
// so they allocate nothing, take no lock and write the record with raw
// system calls. Everything is set up on first use, which may come from the
// loader before main. The allocation wrappers look the real functions up
// on their first call; the lookup may itself allocate, and what it, or
// another thread meanwhile, asks for comes from a small static arena.
// Fortified headers define open and pread themselves, as inline checks.
#undef _FORTIFY_SOURCE
#include <features.h>
#ifdef __USE_FILE_OFFSET64
#error "the large-file define renames open to open64: build the wrappers without it"
#endif

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

enum call_kind {
    k_open,
    k_fstat,
    k_pread,
    k_close,
    k_write,
    k_poll,
    k_pthread_create,
    k_unshare,
    k_close_range,
    k_malloc,
    k_sched_getaffinity,
    k_mmap,
    k_munmap,
    k_mprotect,
    k_futex,
    k_none
};
const char *const call_names[] = {"open",   "fstat",          "pread",   "close",       "write",
                                  "poll",   "pthread_create", "unshare", "close_range", "malloc",
                                  "sched_getaffinity",        "mmap",    "munmap",      "mprotect",
                                  "futex"};

enum action_kind { a_errno, a_short, a_zero, a_hold, a_delay, a_cpus };

constexpr int max_rules = 64;
constexpr int max_value = 4096;

struct rule {
    call_kind call = k_none;
    int path_id = 0; // 0: any path
    long fd = -1;    // -1: any descriptor
    std::size_t min_size = 0; // malloc: allocations of at least this many bytes
    unsigned long lo = 1, hi = ~0ul; // the calls counted lo..hi apply
    action_kind action = a_errno;
    long value = 0;
    long then_errno = 0; // hold and delay: fail with this after the wait
    char fifo[max_value] = {};
    std::atomic<unsigned long> count{0};
};

// Constant-initialised, so in place before the constructor below parses
// into it (a dynamic initialiser could run after it and wipe the rules).
constexpr bool constant_initialised() {
    const rule r{};
    return r.call == k_none;
}
static_assert(constant_initialised(), "rule must be constant-initialised");
rule rules[max_rules];
int rule_count = 0;
// Paths named by rules; a descriptor's path id is its index + 1.
char paths[max_rules][max_value];
int path_count = 0;

// Path ids of open descriptors.
constexpr int shared_fds = 65536, private_fds = 1024;
std::atomic<int> shared_table[shared_fds];
thread_local int private_table[private_fds] __attribute__((tls_model("initial-exec")));
thread_local bool private_files __attribute__((tls_model("initial-exec"))) = false;

int record_fd = -1;

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
// Built without the large-file define, so both widths are declared apart
// (they differ on 32-bit hosts).
using fstat_fn = int (*)(int, struct stat *);
using fstat64_fn = int (*)(int, struct stat64 *);
using pread_fn = ssize_t (*)(int, void *, size_t, off_t);
using pread64_fn = ssize_t (*)(int, void *, size_t, off64_t);
using close_fn = int (*)(int);
using write_fn = ssize_t (*)(int, const void *, size_t);
using poll_fn = int (*)(pollfd *, nfds_t, int);
using pthread_create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using unshare_fn = int (*)(int);
using close_range_fn = int (*)(unsigned, unsigned, int);
using sched_getaffinity_fn = int (*)(pid_t, size_t, cpu_set_t *);
using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using mmap64_fn = void *(*)(void *, size_t, int, int, int, off64_t);
using munmap_fn = int (*)(void *, size_t);
using mprotect_fn = int (*)(void *, size_t, int);
using syscall_fn = long (*)(long, ...);

struct {
    open_fn open, open64;
    openat_fn openat, openat64;
    fstat_fn fstat;
    fstat64_fn fstat64;
    pread_fn pread;
    pread64_fn pread64;
    close_fn close;
    write_fn write;
    poll_fn poll;
    pthread_create_fn pthread_create;
    unshare_fn unshare;
    close_range_fn close_range;
    sched_getaffinity_fn sched_getaffinity;
    mmap_fn mmap;
    mmap64_fn mmap64;
    munmap_fn munmap;
    mprotect_fn mprotect;
    syscall_fn syscall;
} real;

// ---- setting up ---------------------------------------------------------

bool word_is(const char *w, std::size_t n, const char *s) { return std::strlen(s) == n && std::memcmp(w, s, n) == 0; }

bool parse_number(const char *p, std::size_t n, long &out) {
    if (n == 0 || n > 18)
        return false;
    long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    out = v;
    return true;
}

bool parse_errno(const char *p, std::size_t n, long &out) {
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EINTR", EINTR},   {"EAGAIN", EAGAIN},
                 {"EACCES", EACCES}, {"ELOOP", ELOOP},   {"EMFILE", EMFILE}, {"ESPIPE", ESPIPE},
                 {"EPERM", EPERM},   {"EBADF", EBADF},   {"ENOMEM", ENOMEM}, {"ENFILE", ENFILE},
                 {"EOVERFLOW", EOVERFLOW}, {"EWOULDBLOCK", EWOULDBLOCK}, {"ENOSYS", ENOSYS},
                 {"EINVAL", EINVAL},       {"ETIMEDOUT", ETIMEDOUT}};
    for (const auto &e : names)
        if (word_is(p, n, e.name)) {
            out = e.value;
            return true;
        }
    return parse_number(p, n, out);
}

bool copy_value(char *dest, const char *p, std::size_t n) {
    if (n == 0 || n >= max_value)
        return false;
    std::memcpy(dest, p, n);
    dest[n] = '\0';
    return true;
}

int intern_path(const char *p, std::size_t n) {
    for (int i = 0; i < path_count; ++i)
        if (word_is(p, n, paths[i]))
            return i + 1;
    if (path_count == max_rules || !copy_value(paths[path_count], p, n))
        return -1;
    return ++path_count;
}

// Calls with a byte count that short= and zero= can act on.
bool counts_bytes(call_kind call) { return call == k_pread || call == k_write; }

// One rule from the n bytes at p; false if it does not parse.
bool parse_rule(const char *p, std::size_t n, rule &r) {
    const char *end = p + n;
    bool have_action = false;
    while (p < end) {
        const char *sp = static_cast<const char *>(std::memchr(p, ' ', std::size_t(end - p)));
        const char *wend = sp ? sp : end;
        const std::size_t wn = std::size_t(wend - p);
        const char *eq = static_cast<const char *>(std::memchr(p, '=', wn));
        const std::size_t kn = eq ? std::size_t(eq - p) : wn;
        const char *v = eq ? eq + 1 : wend;
        const std::size_t vn = std::size_t(wend - v);
        long num = 0;
        if (r.call == k_none) {
            for (int c = 0; c < k_none; ++c)
                if (word_is(p, wn, call_names[c]))
                    r.call = call_kind(c);
            if (r.call == k_none)
                return false;
        } else if (word_is(p, kn, "path")) {
            if ((r.path_id = intern_path(v, vn)) < 0)
                return false;
        } else if (word_is(p, kn, "fd") && parse_number(v, vn, num)) {
            r.fd = num;
        } else if (word_is(p, kn, "nth") && parse_number(v, vn, num) && num > 0) {
            r.lo = r.hi = std::size_t(num);
        } else if (word_is(p, kn, "first") && parse_number(v, vn, num)) {
            r.hi = std::size_t(num);
        } else if (word_is(p, kn, "from") && parse_number(v, vn, num) && num > 0) {
            r.lo = std::size_t(num);
        } else if (word_is(p, kn, "min") && r.call == k_malloc && parse_number(v, vn, num)) {
            r.min_size = std::size_t(num);
        } else if (word_is(p, kn, "errno") && parse_errno(v, vn, num)) {
            if (have_action && (r.action == a_hold || r.action == a_delay))
                r.then_errno = num;
            else
                r.action = a_errno, r.value = num, have_action = true;
        } else if (word_is(p, kn, "short") && counts_bytes(r.call) && parse_number(v, vn, num) && num > 0) {
            r.action = a_short, r.value = num, have_action = true;
        } else if (word_is(p, kn, "cpus") && r.call == k_sched_getaffinity && parse_number(v, vn, num)) {
            r.action = a_cpus, r.value = num, have_action = true;
        } else if (word_is(p, wn, "zero") && counts_bytes(r.call)) {
            r.action = a_zero, have_action = true;
        } else if (word_is(p, kn, "hold") && copy_value(r.fifo, v, vn)) {
            if (have_action && r.action == a_errno)
                r.then_errno = r.value;
            r.action = a_hold, have_action = true;
        } else if (word_is(p, kn, "delay") && parse_number(v, vn, num)) {
            if (have_action && r.action == a_errno)
                r.then_errno = r.value;
            r.action = a_delay, r.value = num, have_action = true;
        } else {
            return false;
        }
        p = sp ? sp + 1 : end;
    }
    return have_action;
}

void complain(const char *what) {
    static const char prefix[] = "dispvop faults: ";
    syscall(SYS_write, 2, prefix, sizeof prefix - 1);
    syscall(SYS_write, 2, what, std::strlen(what));
    syscall(SYS_write, 2, "\n", 1);
}

void parse_rules(const char *text) {
    while (*text != '\0') {
        const char *nl = std::strchr(text, '\n');
        const std::size_t n = nl ? std::size_t(nl - text) : std::strlen(text);
        if (n > 0) {
            if (rule_count == max_rules || !parse_rule(text, n, rules[rule_count])) {
                // A rule that cannot be followed must not pass silently.
                complain("cannot use a rule of DISPVOP_FAULTS");
                _exit(125);
            }
            ++rule_count;
        }
        text += n + (nl ? 1 : 0);
    }
}

char record_path[max_value];
// A thread with a private descriptor table may close its copy of the
// record's descriptor along with everything else it inherited; it then
// writes through one of its own, opened again from the path.
thread_local int private_record_fd __attribute__((tls_model("initial-exec"))) = -1;

// The record opened for appending, out of the way of the tool's own
// descriptors, above all a closed standard output, which must stay closed.
int open_record_fd() {
    int fd = int(syscall(SYS_openat, AT_FDCWD, record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0)
        return fd;
    const int high = int(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 1000));
    const int low = high < 0 ? int(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3)) : high;
    if (low >= 0) {
        real.syscall(SYS_close, fd);
        fd = low;
    }
    return fd;
}

void open_record(const char *path) {
    if (!copy_value(record_path, path, std::strlen(path)) || (record_fd = open_record_fd()) < 0) {
        complain("cannot open DISPVOP_FAULTS_RECORD");
        _exit(125);
    }
}

template <typename F> void resolve(F &f, const char *name) { f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

std::atomic<int> state{0}; // 0 not set up, 1 being set up, 2 ready

void setup() {
    if (state.load(std::memory_order_acquire) == 2)
        return;
    int expected = 0;
    if (!state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        while (state.load(std::memory_order_acquire) != 2)
            sched_yield();
        return;
    }
    // First: this library's own raw calls go through its syscall().
    resolve(real.syscall, "syscall");
    resolve(real.open, "open");
    resolve(real.open64, "open64");
    resolve(real.openat, "openat");
    resolve(real.openat64, "openat64");
    resolve(real.fstat, "fstat");
    resolve(real.fstat64, "fstat64");
    resolve(real.pread, "pread");
    resolve(real.pread64, "pread64");
    resolve(real.close, "close");
    resolve(real.write, "write");
    resolve(real.poll, "poll");
    resolve(real.pthread_create, "pthread_create");
    resolve(real.unshare, "unshare");
    resolve(real.close_range, "close_range");
    resolve(real.sched_getaffinity, "sched_getaffinity");
    resolve(real.mmap, "mmap");
    resolve(real.mmap64, "mmap64");
    resolve(real.munmap, "munmap");
    resolve(real.mprotect, "mprotect");
    if (const char *text = getenv("DISPVOP_FAULTS"))
        parse_rules(text);
    if (const char *path = getenv("DISPVOP_FAULTS_RECORD"); path != nullptr && *path != '\0')
        open_record(path);
    state.store(2, std::memory_order_release);
}

__attribute__((constructor)) void setup_at_load() { setup(); }

// ---- descriptors and rules ------------------------------------------------

int path_id_of(const char *path) {
    if (path == nullptr)
        return 0;
    for (int i = 0; i < path_count; ++i)
        if (std::strcmp(path, paths[i]) == 0)
            return i + 1;
    return 0;
}

void remember(int fd, int id) {
    if (fd < 0)
        return;
    if (private_files) {
        if (fd < private_fds)
            private_table[fd] = id;
    } else if (fd < shared_fds) {
        shared_table[fd].store(id, std::memory_order_relaxed);
    }
}

int path_id_of_fd(int fd) {
    if (fd < 0)
        return 0;
    if (private_files)
        return fd < private_fds ? private_table[fd] : 0;
    return fd < shared_fds ? shared_table[fd].load(std::memory_order_relaxed) : 0;
}

// Forgets descriptors first..last of this thread's table.
void forget(unsigned first, unsigned last) {
    const unsigned size = private_files ? private_fds : shared_fds;
    for (unsigned fd = first; fd <= last && fd < size; ++fd)
        remember(int(fd), 0);
}

// This thread's descriptors are from now on its own, each at first the
// shared one of its number, as the kernel copies the table.
void take_private_table() {
    if (private_files)
        return;
    for (int fd = 0; fd < private_fds; ++fd)
        private_table[fd] = shared_table[fd].load(std::memory_order_relaxed);
    private_files = true;
}

// Taken while a call is counted in every rule, so that calls of two
// threads are counted in the same order by each rule: rules "nth=1" and
// "nth=2" on one path then pick two different calls.
std::atomic_flag counting = ATOMIC_FLAG_INIT;

// The rule that decides this call, or null. Every rule counts the calls
// that meet its conditions; the first whose count range holds decides.
rule *decide(call_kind call, int path_id, long fd, std::size_t size = 0) {
    rule *chosen = nullptr;
    while (counting.test_and_set(std::memory_order_acquire))
        syscall(SYS_sched_yield);
    for (int i = 0; i < rule_count; ++i) {
        rule &r = rules[i];
        if (r.call != call || (r.path_id != 0 && r.path_id != path_id) ||
            (r.fd >= 0 && (r.fd != fd || private_files)) || size < r.min_size)
            continue;
        const unsigned long n = r.count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (chosen == nullptr && n >= r.lo && n <= r.hi)
            chosen = &r;
    }
    counting.clear(std::memory_order_release);
    return chosen;
}

// ---- the record -------------------------------------------------------------

struct line {
    char buf[max_value + 128];
    std::size_t n = 0;

    line &text(const char *s) {
        const std::size_t len = std::strlen(s);
        const std::size_t room = sizeof buf - 1 - n;
        const std::size_t k = len < room ? len : room;
        std::memcpy(buf + n, s, k);
        n += k;
        return *this;
    }
    line &num(long v) {
        char d[24];
        int i = 0;
        unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do
            d[i++] = char('0' + u % 10);
        while ((u /= 10) != 0);
        if (v < 0)
            d[i++] = '-';
        char s[24];
        for (int j = 0; j < i; ++j)
            s[j] = d[i - 1 - j];
        s[i] = '\0';
        return text(" ").text(s);
    }
    line &hex(unsigned long v) {
        char s[24];
        int i = 23;
        s[i] = '\0';
        do
            s[--i] = "0123456789abcdef"[v % 16];
        while ((v /= 16) != 0);
        s[--i] = 'x';
        s[--i] = '0';
        return text(" ").text(s + i);
    }
};

long thread_id() { return syscall(SYS_gettid); }

// The start of a record line: the call, what it came to (-errno for a
// failure) and the thread that made it.
line begin(const char *name, long value) {
    line l;
    l.text(name).num(value).num(thread_id());
    return l;
}

long shown(long result, int saved_errno) { return result < 0 ? -long(saved_errno) : result; }

void finish(line &l, int saved_errno) {
    if (record_fd >= 0) {
        l.buf[l.n++] = '\n';
        const int fd = private_record_fd >= 0 ? private_record_fd : record_fd;
        if (syscall(SYS_write, fd, l.buf, l.n) < 0 && errno == EBADF && private_files &&
            (private_record_fd = open_record_fd()) >= 0)
            syscall(SYS_write, private_record_fd, l.buf, l.n);
    }
    errno = saved_errno;
}

// ---- applying a rule ------------------------------------------------------

void hold(const char *fifo) {
    int fd;
    do
        fd = int(syscall(SYS_openat, AT_FDCWD, fifo, O_RDONLY | O_CLOEXEC));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    char c;
    while (syscall(SYS_read, fd, &c, 1) < 0 && errno == EINTR) {
    }
    real.syscall(SYS_close, fd);
}

// The whole time, however often a signal breaks in.
void pause_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Makes one call as rule r (null: none) decides it, through `real`, which
// makes the real call passing on at most the byte count it is given (count:
// the caller's, for pread and write). The result, with errno as the call
// leaves it: -1 and E for errno=E.
template <typename F> long dispatch(const rule *r, std::size_t count, F real) {
    if (r == nullptr)
        return real(count);
    switch (r->action) {
    case a_errno:
        // A close that reports an error has closed the descriptor still.
        if (r->call == k_close)
            real(count);
        errno = int(r->value);
        return -1;
    case a_zero:
        return 0;
    case a_cpus: // the caller's own
        break;
    case a_short:
        return real(count < std::size_t(r->value) ? count : std::size_t(r->value));
    case a_hold:
    case a_delay: {
        const int e = errno;
        if (r->action == a_hold)
            hold(r->fifo);
        else
            pause_ms(r->value);
        if (r->then_errno != 0) {
            if (r->call == k_close)
                real(count);
            errno = int(r->then_errno);
            return -1;
        }
        errno = e;
        return real(count);
    }
    }
    return real(count);
}

// ---- thread starts ----------------------------------------------------------

// A new thread's start routine and argument, handed over through a slot of
// this table so that the thread records its start first. A slot is free
// again once the thread has taken them; with none free a thread starts
// unrecorded.
struct start_slot {
    std::atomic<bool> busy{false};
    void *(*start)(void *) = nullptr;
    void *arg = nullptr;
    long creator = 0;
};
start_slot start_slots[64];

start_slot *claim_start_slot() {
    for (start_slot &s : start_slots) {
        bool expected = false;
        if (s.busy.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return &s;
    }
    return nullptr;
}

void *recorded_start(void *p) {
    start_slot &s = *static_cast<start_slot *>(p);
    void *(*const start)(void *) = s.start;
    void *const arg = s.arg;
    line l = begin("thread_start", 0);
    l.num(s.creator);
    s.busy.store(false, std::memory_order_release);
    finish(l, errno);
    return start(arg);
}

// ---- allocations ------------------------------------------------------------

using malloc_fn = void *(*)(std::size_t);
using calloc_fn = void *(*)(std::size_t, std::size_t);
using realloc_fn = void *(*)(void *, std::size_t);
using aligned_fn = void *(*)(std::size_t, std::size_t);
using posix_memalign_fn = int (*)(void **, std::size_t, std::size_t);
using free_fn = void (*)(void *);

struct {
    malloc_fn malloc, valloc, pvalloc;
    calloc_fn calloc;
    realloc_fn realloc;
    aligned_fn aligned_alloc, memalign;
    posix_memalign_fn posix_memalign;
    free_fn free;
} real_alloc;

// Looking the allocation functions up may itself allocate: those
// allocations, and any another thread makes meanwhile, come from here.
// Each block follows its size; none is ever reused.
alignas(64) char bootstrap[64 * 1024];
std::atomic<std::size_t> bootstrap_used{0};

bool from_bootstrap(const void *p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p), base = reinterpret_cast<std::uintptr_t>(bootstrap);
    return a >= base && a < base + sizeof bootstrap;
}

void *bootstrap_alloc(std::size_t n, std::size_t align) {
    if (align < alignof(std::max_align_t))
        align = alignof(std::max_align_t);
    const auto base = reinterpret_cast<std::uintptr_t>(bootstrap);
    std::size_t used = bootstrap_used.load(std::memory_order_relaxed);
    for (;;) {
        const std::uintptr_t start = (base + used + sizeof(std::size_t) + align - 1) / align * align;
        if (start - base > sizeof bootstrap || n > sizeof bootstrap - (start - base)) {
            errno = ENOMEM;
            return nullptr;
        }
        if (bootstrap_used.compare_exchange_weak(used, start + n - base, std::memory_order_relaxed)) {
            std::memcpy(reinterpret_cast<void *>(start - sizeof n), &n, sizeof n);
            return reinterpret_cast<void *>(start);
        }
    }
}

std::size_t bootstrap_size(const void *p) {
    std::size_t n;
    std::memcpy(&n, static_cast<const char *>(p) - sizeof n, sizeof n);
    return n;
}

std::atomic<int> alloc_state{0}; // 0 not looked up, 1 being looked up, 2 ready

// Whether the real functions are there; false while they are being looked
// up, by this thread (whose lookup allocated) or another.
bool alloc_ready() {
    int s = alloc_state.load(std::memory_order_acquire);
    if (s == 2)
        return true;
    if (s != 0 || !alloc_state.compare_exchange_strong(s, 1, std::memory_order_acq_rel))
        return false;
    resolve(real_alloc.malloc, "malloc");
    resolve(real_alloc.valloc, "valloc");
    resolve(real_alloc.pvalloc, "pvalloc");
    resolve(real_alloc.calloc, "calloc");
    resolve(real_alloc.realloc, "realloc");
    resolve(real_alloc.aligned_alloc, "aligned_alloc");
    resolve(real_alloc.memalign, "memalign");
    resolve(real_alloc.posix_memalign, "posix_memalign");
    resolve(real_alloc.free, "free");
    alloc_state.store(2, std::memory_order_release);
    return true;
}

// One allocation of `size` bytes as the rules decide it; `real` makes it
// and returns the block or null. Only once the rules are set up: the
// loader's allocations and those of the setup itself are neither counted
// nor recorded.
template <typename F> void *do_alloc(std::size_t size, F real) {
    if (state.load(std::memory_order_acquire) != 2)
        return real();
    const rule *r = decide(k_malloc, 0, -1, size);
    if (r == nullptr)
        return real();
    void *p = nullptr;
    const long ret = dispatch(r, 0, [&](std::size_t) {
        p = real();
        return p != nullptr ? 0l : -1l;
    });
    const int e = errno;
    line l = begin("malloc", ret == 0 ? 0 : -long(e));
    l.num(long(size));
    finish(l, e);
    return ret == 0 ? p : nullptr;
}

// ---- the wrapped calls --------------------------------------------------

template <typename F> int do_open(const char *path, int flags, F real) {
    setup();
    const int id = path_id_of(path);
    const int fd = int(dispatch(decide(k_open, id, -1), 0, [&](std::size_t) { return long(real()); }));
    const int e = errno;
    if (fd >= 0)
        remember(fd, id);
    line l = begin("open", shown(fd, e));
    l.hex(unsigned(flags)).text(" ").text(path ? path : "(null)");
    finish(l, e);
    return fd;
}

// The mode argument, which the caller passes only with these flags.
mode_t mode_of(int flags, va_list ap) {
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? mode_t(va_arg(ap, int)) : 0;
}

template <typename F, typename S> int do_fstat(F &fn, int fd, S *st) {
    setup();
    const int ret =
        int(dispatch(decide(k_fstat, path_id_of_fd(fd), fd), 0, [&](std::size_t) { return long(fn(fd, st)); }));
    const int e = errno;
    line l = begin("fstat", shown(ret, e));
    l.num(fd);
    finish(l, e);
    return ret;
}

template <typename F, typename O> ssize_t do_pread(F &fn, int fd, void *buf, size_t count, O offset) {
    setup();
    const ssize_t ret = dispatch(decide(k_pread, path_id_of_fd(fd), fd), count,
                                 [&](std::size_t n) { return long(fn(fd, buf, n, offset)); });
    const int e = errno;
    line l = begin("pread", shown(long(ret), e));
    l.num(fd).num(long(count)).num(long(offset));
    finish(l, e);
    return ret;
}

template <typename F> int do_close(int fd, F real_close) {
    setup();
    const rule *r = decide(k_close, path_id_of_fd(fd), fd);
    // Forgotten before the real close, after which the number may be reused.
    remember(fd, 0);
    const int ret = int(dispatch(r, 0, [&](std::size_t) { return real_close(); }));
    const int e = errno;
    line l = begin("close", shown(ret, e));
    l.num(fd);
    finish(l, e);
    return ret;
}

template <typename F> void *do_mmap(std::size_t length, F real_mmap) {
    void *const ret = reinterpret_cast<void *>(
        dispatch(decide(k_mmap, 0, -1), 0, [&](std::size_t) { return reinterpret_cast<long>(real_mmap()); }));
    const int e = errno;
    line l = begin("mmap", ret == MAP_FAILED ? -e : 0);
    l.num(long(length));
    finish(l, e);
    return ret;
}

// A sanitizer's runtime maps memory before the program starts, before the
// environment can be read: until this library is set up, a mapping neither
// sets it up nor is decided or recorded, and goes to the next mmap.
template <typename F> F next_until_set_up(const char *name) {
    F next = nullptr;
    if (state.load(std::memory_order_acquire) != 2)
        resolve(next, name);
    return next;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_open(path, flags, [&] { return real.open(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_open(path, flags, [&] { return real.open64(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_open(path, flags, [&] { return real.openat(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_open(path, flags, [&] { return real.openat64(dirfd, path, flags, mode); });
}

int fstat(int fd, struct stat *st) { return do_fstat(real.fstat, fd, st); }

int fstat64(int fd, struct stat64 *st) { return do_fstat(real.fstat64, fd, st); }

ssize_t pread(int fd, void *buf, size_t count, off_t offset) { return do_pread(real.pread, fd, buf, count, offset); }

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
    return do_pread(real.pread64, fd, buf, count, offset);
}

int close(int fd) { return do_close(fd, [&] { return long(real.close(fd)); }); }

ssize_t write(int fd, const void *buf, size_t count) {
    setup();
    const ssize_t ret = dispatch(decide(k_write, path_id_of_fd(fd), fd), count,
                                 [&](std::size_t n) { return long(real.write(fd, buf, n)); });
    const int e = errno;
    line l = begin("write", shown(long(ret), e));
    l.num(fd).num(long(count));
    finish(l, e);
    return ret;
}

int poll(pollfd *fds, nfds_t n, int timeout) {
    setup();
    const int fd = n > 0 ? fds[0].fd : -1;
    const int ret = int(dispatch(decide(k_poll, path_id_of_fd(fd), fd), 0,
                                 [&](std::size_t) { return long(real.poll(fds, n, timeout)); }));
    const int e = errno;
    line l = begin("poll", shown(ret, e));
    l.num(fd).hex(n > 0 ? unsigned(fds[0].events) : 0u);
    finish(l, e);
    return ret;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    setup();
    const int caller_errno = errno;
    // Made to fail as the other calls do, with errno, and turned back.
    const long made = dispatch(decide(k_pthread_create, 0, -1), 0, [&](std::size_t) {
        start_slot *s = claim_start_slot();
        if (s != nullptr)
            s->start = start, s->arg = arg, s->creator = thread_id();
        const int err = s != nullptr ? real.pthread_create(thread, attr, recorded_start, s)
                                     : real.pthread_create(thread, attr, start, arg);
        if (err != 0 && s != nullptr)
            s->busy.store(false, std::memory_order_release);
        errno = err;
        return err == 0 ? 0l : -1l;
    });
    const int ret = made == 0 ? 0 : errno;
    // No thread: a join of what is left here must not pass unnoticed, as a
    // join of a zero handle would (glibc checks for that one).
    if (ret != 0 && thread != nullptr)
        std::memset(static_cast<void *>(thread), 0xff, sizeof *thread);
    line l = begin("pthread_create", -long(ret));
    finish(l, caller_errno);
    return ret;
}

int unshare(int flags) {
    setup();
    const int ret = int(dispatch(decide(k_unshare, 0, -1), 0, [&](std::size_t) { return long(real.unshare(flags)); }));
    const int e = errno;
    if (ret == 0 && (flags & CLONE_FILES) != 0)
        take_private_table();
    line l = begin("unshare", shown(ret, e));
    l.hex(unsigned(flags));
    finish(l, e);
    return ret;
}

int close_range(unsigned first, unsigned last, int flags) {
    setup();
    const bool unshares = (flags & CLOSE_RANGE_UNSHARE) != 0 && !private_files;
    const bool closes = (flags & CLOSE_RANGE_CLOEXEC) == 0;
    const int ret = int(dispatch(decide(k_close_range, 0, -1), 0, [&](std::size_t) {
        // Forgotten before, as for close; but a table about to be copied
        // is the other threads' too, and keeps what it has.
        if (closes && !unshares)
            forget(first, last);
        return long(real.close_range(first, last, flags));
    }));
    const int e = errno;
    // The copy the kernel made, less what it closed there.
    if (ret == 0 && unshares) {
        take_private_table();
        if (closes)
            forget(first, last);
    }
    line l = begin("close_range", shown(ret, e));
    l.num(long(first)).num(long(last)).hex(unsigned(flags));
    finish(l, e);
    return ret;
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *mask) {
    setup();
    const rule *r = decide(k_sched_getaffinity, 0, -1);
    int ret;
    if (r != nullptr && r->action == a_cpus) {
        const auto cpus = std::size_t(r->value);
        if (cpus > 8 * size) {
            errno = EINVAL;
            ret = -1;
        } else {
            std::memset(static_cast<void *>(mask), 0, size);
            for (std::size_t c = 0; c < cpus; ++c)
                CPU_SET_S(c, size, mask);
            ret = 0;
        }
    } else {
        ret = int(dispatch(r, 0, [&](std::size_t) { return long(real.sched_getaffinity(pid, size, mask)); }));
    }
    const int e = errno;
    line l = begin("sched_getaffinity", shown(ret, e));
    l.num(long(size)).num(ret == 0 ? long(CPU_COUNT_S(size, mask)) : 0);
    finish(l, e);
    return ret;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (const mmap_fn next = next_until_set_up<mmap_fn>("mmap"))
        return next(addr, length, prot, flags, fd, offset);
    return do_mmap(length, [&] { return real.mmap(addr, length, prot, flags, fd, offset); });
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    if (const mmap64_fn next = next_until_set_up<mmap64_fn>("mmap64"))
        return next(addr, length, prot, flags, fd, offset);
    return do_mmap(length, [&] { return real.mmap64(addr, length, prot, flags, fd, offset); });
}

int munmap(void *addr, size_t length) {
    setup();
    const int ret =
        int(dispatch(decide(k_munmap, 0, -1), 0, [&](std::size_t) { return long(real.munmap(addr, length)); }));
    const int e = errno;
    line l = begin("munmap", shown(ret, e));
    l.num(long(length));
    finish(l, e);
    return ret;
}

int mprotect(void *addr, size_t length, int prot) {
    setup();
    const int ret = int(
        dispatch(decide(k_mprotect, 0, -1), 0, [&](std::size_t) { return long(real.mprotect(addr, length, prot)); }));
    const int e = errno;
    line l = begin("mprotect", shown(ret, e));
    l.num(long(length));
    finish(l, e);
    return ret;
}

// Every system call made through syscall(), this library's own raw calls
// among them (but its closes, which are not the tool's). A caller passes
// as many arguments as its call takes, and the C library's own syscall()
// reads six whatever the number: so does this.
// openat2 is an open like the others, but for one whose size holds no
// open_how, which the kernel refuses unread and which opens nothing (a
// probe of whether the call exists).
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &v : a)
        v = va_arg(ap, long);
    va_end(ap);
    // The setup looks the real one up before anything else; a call from
    // another library's initialiser may come before the setup.
    if (real.syscall == nullptr)
        resolve(real.syscall, "syscall");
    const auto pass_on = [&] { return real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]); };
#ifdef SYS_openat2
    if (number == SYS_openat2 && std::size_t(a[3]) >= sizeof(open_how)) {
        const char *path = reinterpret_cast<const char *>(a[1]);
        const auto *how = reinterpret_cast<const open_how *>(a[2]);
        return do_open(path, int(how->flags), [&] { return int(pass_on()); });
    }
#endif
#if defined(__LP64__)
    // Where the offset takes one argument, pread and close may come this
    // way too; this library's own closes go to the real syscall().
    if (number == SYS_close)
        return do_close(int(a[0]), pass_on);
    if (number == SYS_pread64) {
        const auto pread_call = [&](int fd, void *buf, std::size_t n, long offset) {
            return real.syscall(SYS_pread64, fd, buf, n, offset);
        };
        return do_pread(pread_call, int(a[0]), reinterpret_cast<void *>(a[1]), std::size_t(a[2]), a[3]);
    }
#endif
    if (number != SYS_futex || (int(a[1]) & FUTEX_CMD_MASK) != FUTEX_WAIT ||
        state.load(std::memory_order_acquire) != 2)
        return pass_on();
    const auto *limit = reinterpret_cast<const timespec *>(a[3]);
    const long timeout = limit == nullptr ? -1 : long(limit->tv_sec) * 1000000L + long(limit->tv_nsec) / 1000;
    const long ret = dispatch(decide(k_futex, 0, -1), 0, [&](std::size_t) { return pass_on(); });
    const int e = errno;
    line l = begin("futex", shown(ret, e));
    l.num(timeout);
    finish(l, e);
    return ret;
}

void *malloc(std::size_t n) {
    if (!alloc_ready())
        return bootstrap_alloc(n, 0);
    return do_alloc(n, [&] { return real_alloc.malloc(n); });
}

void *calloc(std::size_t count, std::size_t n) {
    if (n != 0 && count > ~std::size_t(0) / n) {
        errno = ENOMEM;
        return nullptr;
    }
    // The bootstrap block is zero: never reused.
    if (!alloc_ready())
        return bootstrap_alloc(count * n, 0);
    return do_alloc(count * n, [&] { return real_alloc.calloc(count, n); });
}

void *realloc(void *p, std::size_t n) {
    if (!alloc_ready() || from_bootstrap(p)) {
        // A bootstrap block moves to a real one when there can be one.
        void *q = malloc(n);
        if (q != nullptr && p != nullptr) {
            const std::size_t old = bootstrap_size(p);
            std::memcpy(q, p, old < n ? old : n);
        }
        return q;
    }
    // With no bytes a realloc frees: no allocation to decide.
    if (p != nullptr && n == 0)
        return real_alloc.realloc(p, n);
    return do_alloc(n, [&] { return real_alloc.realloc(p, n); });
}

void *aligned_alloc(std::size_t align, std::size_t n) {
    if (!alloc_ready())
        return bootstrap_alloc(n, align);
    return do_alloc(n, [&] { return real_alloc.aligned_alloc(align, n); });
}

void *memalign(std::size_t align, std::size_t n) {
    if (!alloc_ready())
        return bootstrap_alloc(n, align);
    return do_alloc(n, [&] { return real_alloc.memalign(align, n); });
}

int posix_memalign(void **out, std::size_t align, std::size_t n) {
    const int caller_errno = errno;
    void *p = nullptr;
    int err = 0;
    if (!alloc_ready()) {
        p = bootstrap_alloc(n, align);
        err = p != nullptr ? 0 : ENOMEM;
    } else {
        // Made to fail as the others do, with errno, and turned back.
        p = do_alloc(n, [&]() -> void * {
            void *q = nullptr;
            err = real_alloc.posix_memalign(&q, align, n);
            errno = err;
            return err == 0 ? q : nullptr;
        });
        if (p == nullptr && err == 0)
            err = errno;
    }
    errno = caller_errno;
    if (err == 0)
        *out = p;
    return err;
}

void *valloc(std::size_t n) {
    if (!alloc_ready())
        return bootstrap_alloc(n, 4096);
    return do_alloc(n, [&] { return real_alloc.valloc(n); });
}

void *pvalloc(std::size_t n) {
    if (!alloc_ready())
        return bootstrap_alloc((n + 4095) / 4096 * 4096, 4096);
    return do_alloc(n, [&] { return real_alloc.pvalloc(n); });
}

void free(void *p) {
    // Bootstrap blocks stay where they are.
    if (p == nullptr || from_bootstrap(p))
        return;
    if (alloc_ready())
        real_alloc.free(p);
}

} // extern "C"
