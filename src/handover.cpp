#include "handover.h"

#include "clock.h"
#include "timeline.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <unistd.h>

namespace dispvop {

namespace {

using namespace pool_limits;

// A ring entry's length that stands for no text: the writer examines the
// file itself, at its turn (see examine_run).
constexpr std::uint16_t for_writer = 0xFFFF;
// The same, where the worker's own close of the file failed: that close
// took an error the writer's will not see.
constexpr std::uint16_t for_writer_close_failed = 0xFFFE;
static_assert(entry_room <= slow_ring_bytes / 8 && max_outcome < for_writer_close_failed,
              "an entry's length fits its field");
// The want of a worker that naps: the writer wakes nobody for it.
constexpr std::size_t napping = SIZE_MAX;

template <class T> T *zeroed_array(std::size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    void *p = std::calloc(n, sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    T *a = static_cast<T *>(p);
    std::uninitialized_default_construct_n(a, n);
    return a;
}

} // namespace

handover::handover(char *const *names, std::size_t count, output &out, std::size_t first, const file_id &output_file,
                   pace &p)
    : names_(names), count_(count), out_(out), first_(first), output_file_(output_file),
      one_at_a_time_(out.interactive()), pace_(p), room_told_(first),
      heads_(zeroed_array<run_head>(std::min(window, count - first))), claim_(first), written_(first) {
    here_.reserve(max_outcome);
}

handover::~handover() { std::free(heads_); }

void handover::expect_workers(unsigned workers) {
    run_divisor_ = runs_per_worker * workers;
    longest_run_ = workers <= few_workers ? max_run_few : max_run;
    early_end_ = workers > few_workers ? early_end_files * workers : 0;
}

std::size_t handover::ring_size() const {
    return pace_.slow() ? slow_ring_bytes : longest_run_ > max_run ? few_ring_bytes : ring_bytes;
}

bool handover::make_ring(unsigned k, char *bytes, std::size_t size) {
    ring &r = rings_[k];
    r.bytes = bytes;
    r.size = size;
    try {
        r.scratch.reserve(max_outcome);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

std::size_t handover::unclaimed() const {
    const std::size_t claimed = claim_.load(std::memory_order_relaxed);
    return claimed < count_ ? count_ - claimed : 0;
}

void handover::work(unsigned k) {
    // A worker's first runs are short, each twice the last: until files
    // have shown how fast they are, a worker on slow storage holds up few
    // of them, which the workers started for it then share.
    std::size_t first = 0, files = 0, longest = 1;
    while (claim(first, files, longest)) {
        // longest is 1 for a worker's first run alone.
        if (DISPVOP_TIMELINE && longest == 1)
            DISPVOP_MARK(first_claim, 2 + k);
        examine_run(k, first, files);
        longest = std::min(2 * longest, longest_run_);
    }
}

// Claims the next run of files, of at most `longest`, that fits in the
// window, waiting for room; false once every file is claimed or the writer
// has stopped, and for the worker that ends early.
bool handover::claim(std::size_t &first, std::size_t &files, std::size_t longest) {
    for (;;) {
        std::size_t c = claim_.load(std::memory_order_relaxed);
        if (c >= count_ || stopped())
            return false;
        if (count_ - c <= early_end_ && !pace_.slow() && !ended_early_.load(std::memory_order_relaxed) &&
            !ended_early_.exchange(true, std::memory_order_relaxed))
            return false;
        const std::size_t room = written_.load(std::memory_order_acquire) + window - c;
        if (room == 0) {
            wait_until(room_, [this] {
                return stopped() ||
                       written_.load(std::memory_order_acquire) + window > claim_.load(std::memory_order_relaxed);
            });
            continue;
        }
        std::size_t n = 1;
        if (!one_at_a_time_ && !pace_.slow())
            n = std::clamp<std::size_t>((count_ - c) / run_divisor_, 1, longest);
        n = std::min(n, room);
        if (claim_.compare_exchange_weak(c, c + n, std::memory_order_relaxed)) {
            first = c;
            files = n;
            return true;
        }
    }
}

// Examines a run of files into worker k's ring. Some files are left to the
// writer, which examines them at its turn as one file at a time does:
//  - a file this thread cannot open: a name may reach descriptors through
//    /proc/thread-self, which here names an empty table;
//  - a name whose last part is a symbolic link: /dev/fd/N, /dev/stdin and
//    /proc/self/fd/N reach the process's descriptors, which may then hold
//    the writer's file, where one file at a time has none open;
//  - a name that passes through a magic link (/proc/self/fd/N/x,
//    /dev/stdin/x): it reaches the process's descriptors, and so the files
//    the writer has open. Where such names cannot be refused (a kernel
//    before 5.6, a filter, an emulator), a name opened while the writer
//    held a file of its own, which it may have been resolved through;
//  - the file standard output writes to, read once the reports before it
//    are written.
void handover::examine_run(unsigned k, std::size_t first, std::size_t files) {
    ring &r = rings_[k];
    const std::size_t at = r.head;
    const auto has_room = [&r] { return r.head + entry_room - r.tail.load(std::memory_order_acquire) <= r.size; };
    bool ok = true;
    // One clock read a file: each file ends when the next begins.
    long long begun = now_ns();
    const bool refuse_magic = refuse_magic_.load(std::memory_order_relaxed);
    for (std::size_t i = first; i < first + files; ++i) {
        if (!has_room()) {
            // Room for a quarter of the ring, not for the next run the
            // writer takes from it.
            wait_for_room(r, r.head + entry_room + r.size / 4 - r.size);
            begun = now_ns();
        }
        // After a failed write nothing more is written: open nothing more.
        if (stopped())
            return;
        r.scratch.clear();
        std::uint16_t n = for_writer;
        const std::uint32_t opens = refuse_magic ? 0 : writer_opens_.load(std::memory_order_acquire);
        const int fd = refuse_magic ? open_file_no_magic(names_[i]) : open_file(names_[i], false);
        if (fd >= 0) {
            // Where a magic link can be opened, the open's look-ups in the
            // process's table come before the second read, a
            // read-modify-write: they saw what one file at a time sees
            // unless the writer held a file throughout or opened one since.
            if (!refuse_magic &&
                ((opens & 1) != 0 || writer_opens_.fetch_add(0, std::memory_order_acq_rel) != opens)) {
                n = leave(fd, is_output(fd));
            } else {
                const verdict v = examine_fd(fd, r.scratch, &output_file_);
                if (v == verdict::is_output) {
                    n = leave(fd, true);
                } else {
                    n = std::uint16_t(r.scratch.size());
                    ok = ok && v != verdict::failed;
                }
            }
        }
        const long long ended = now_ns();
        pace_.file_took(i, ended - begun);
        begun = ended;
        char *p = r.bytes + r.head % r.size;
        std::memcpy(p, &n, sizeof n);
        r.head += sizeof n;
        if (n < for_writer_close_failed) {
            std::memcpy(p + sizeof n, r.scratch.data(), n);
            r.head += n;
        }
    }
    run_head &h = head(first);
    h.files = std::uint32_t(files);
    h.worker = k;
    h.ok = ok;
    h.at = at;
    h.ready.store(tag(first), std::memory_order_release);
    done_.notify_if([this, first] { return wanted_.load(std::memory_order_relaxed) == first; });
}

// Closes fd, whose file the writer examines at its turn; returns the
// entry's length.
std::uint16_t handover::leave(int fd, bool is_output) {
    if (is_output) {
        close_output(fd);
        return for_writer;
    }
    return close(fd) == 0 ? for_writer : for_writer_close_failed;
}

bool handover::is_output(int fd) const {
    file_id id;
    return filelength(fd, &id) && id.dev == output_file_.dev && id.ino == output_file_.ino;
}

void handover::close_output(int fd) {
    output_closing_.fetch_add(1, std::memory_order_seq_cst);
    if (close(fd) != 0 && errno != EINTR) {
        int none = 0;
        output_error_.compare_exchange_strong(none, errno, std::memory_order_relaxed);
    }
    output_closing_.fetch_sub(1, std::memory_order_release);
    output_closed_.notify();
}

// The writer, at a turn of standard output's file, once it has closed it:
// what a close away from the file's turn took from it meanwhile, or 0. A
// close under way may yet take it, so the writer waits for those to end.
int handover::take_output_error() {
    wait_until(output_closed_, [this] { return output_closing_.load(std::memory_order_acquire) == 0; });
    return output_error_.exchange(0, std::memory_order_relaxed);
}

// Returns once the writer has taken ring r up to `want`, or has stopped.
// The worker naps first, looking again after each nap, and asks the writer
// to wake it only after room_naps of them: in a long run the writer is
// what every run waits for, and a wake-up for every quarter of every ring
// would cost it more than the naps cost the workers. A writer held up by
// its reader, which kept the last wait longer than the naps, is asked at
// once, and wakes the worker once, when its room is there.
void handover::wait_for_room(ring &r, std::size_t want) {
    const auto has_room = [&] { return r.tail.load(std::memory_order_acquire) >= want || stopped(); };
    if (spun_until(has_room))
        return;
    const long long since = now_ns();
    // Stored before each wait announces itself, for the writer's notify_if.
    r.want.store(napping, std::memory_order_relaxed);
    bool room = false;
    long long nap = room_nap_ns;
    for (unsigned naps = r.waits_long ? room_naps : 0; naps < room_naps && !room; ++naps, nap *= 2)
        room = sleep_until(r.room, has_room, nap);
    if (!room) {
        r.want.store(want, std::memory_order_relaxed);
        sleep_until(r.room, has_room);
    }
    r.waits_long = now_ns() - since > room_naps_ns;
}

bool handover::write_all() {
    std::size_t w = first_;
    while (w < count_ && !out_.failed()) {
        if (ready(w)) {
            w = write_run(w);
            continue;
        }
        // No worker there, and none to come soon: the writer takes the file
        // itself unless a worker has.
        std::size_t unclaimed = w;
        if (pace_.writer_takes_files() &&
            claim_.compare_exchange_strong(unclaimed, w + 1, std::memory_order_relaxed)) {
            w = examine_claimed(w);
            continue;
        }
        wait_for_run(w);
    }
    // Every report is out before the wait for the threads: one may be held
    // in a close for as long as a network file system takes.
    out_.flush();
    stop();
    return ok_;
}

void handover::stop() {
    // Ordered before the writer's look at whether the starter is making a
    // worker (starter::join).
    stop_.store(true, std::memory_order_seq_cst);
    room_.notify();
}

void handover::wake_worker(unsigned k) { rings_[k].room.notify(); }

void handover::write_entry(const char *name, const char *text, std::size_t n) {
    out_.append_entry(name, text, n);
    out_.file_done();
}

// Writes the run that starts at file w; returns the file after it.
std::size_t handover::write_run(std::size_t w) {
    const run_head &h = head(w);
    ring &r = rings_[h.worker];
    const std::size_t end = w + h.files;
    std::size_t at = h.at;
    for (std::size_t i = w; i < end; ++i) {
        const char *p = r.bytes + at % r.size;
        std::uint16_t n;
        std::memcpy(&n, p, sizeof n);
        at += sizeof n;
        if (n >= for_writer_close_failed) {
            ok_ = examine_here(names_[i], n == for_writer_close_failed) && ok_;
            write_entry(names_[i], here_.data(), here_.size());
        } else {
            write_entry(names_[i], p + sizeof n, n);
            at += n;
        }
        if (out_.failed())
            return end;
    }
    ok_ = ok_ && h.ok;
    r.tail.store(at, std::memory_order_release);
    r.room.notify_if([&r, at] { return at >= r.want.load(std::memory_order_relaxed); });
    written_.store(end, std::memory_order_release);
    if (end - room_told_ >= room_batch) {
        room_told_ = end;
        room_.notify();
    }
    return end;
}

// Returns once run w may be ready, or once there is something else to do:
// the writer takes files itself, or it has waited stall_ns while waits are
// timed, which the policy is told of. Whether they are changes as workers
// end, which wakes the writer.
void handover::wait_for_run(std::size_t w) {
    // Workers waiting for room in the window see all there is.
    room_told_ = w;
    room_.notify();
    const auto go_on = [this, w] { return ready(w) || pace_.writer_takes_files(); };
    const long long since = now_ns();
    if (spun_until(go_on))
        return;
    wanted_.store(w, std::memory_order_relaxed);
    for (;;) {
        const bool timed = pace_.waits_are_timed();
        const auto changed = [&] { return go_on() || pace_.waits_are_timed() != timed; };
        if (!sleep_until(done_, changed, timed ? std::max(since + stall_ns - now_ns(), 1LL) : 0)) {
            pace_.writer_stalled();
            return;
        }
        if (go_on())
            return;
    }
}

// Examines a file on the writer's thread, into here_, as one file at a
// time does: its names reach the process's descriptors. Where an earlier
// close of the file, by a worker or the starter, took an error that this
// one's would have taken, the file's outcome says so as this close's own.
bool handover::examine_here(const char *name, bool close_failed) {
    here_.clear();
    bool own = false;
    // Workers that refuse magic links never look at the count.
    const bool counted = !refuse_magic_.load(std::memory_order_relaxed);
    if (counted)
        writer_opens_.fetch_add(1, std::memory_order_seq_cst);
    bool ok = examine_file(name, here_, &output_file_, &own);
    // A failed open left the table as it was: the count goes back, and a
    // worker whose open came meanwhile finds it as it was before.
    const bool opened = here_ != open_error_message;
    if (counted && opened)
        writer_opens_.fetch_add(1, std::memory_order_seq_cst);
    else if (counted)
        writer_opens_.fetch_sub(1, std::memory_order_seq_cst);
    if (own && take_output_error() != 0)
        close_failed = true;
    // Where this close failed too, its message is there already.
    const std::string_view text = here_;
    const bool reported = text.size() >= close_error_message.size() &&
                          text.substr(text.size() - close_error_message.size()) == close_error_message;
    if (close_failed && opened && !reported) {
        here_ += close_error_message;
        ok = false;
    }
    return ok;
}

// The writer examines file w, which it has claimed, and writes its entry.
std::size_t handover::examine_claimed(std::size_t w) {
    ok_ = examine_here(names_[w]) && ok_;
    write_entry(names_[w], here_.data(), here_.size());
    written_.store(w + 1, std::memory_order_release);
    return w + 1;
}

} // namespace dispvop
