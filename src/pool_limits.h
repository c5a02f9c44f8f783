// The pool's bounds and thresholds: how far workers run ahead, how many
// there are, how much they hold, and what counts as slow storage. Here, not
// in the pool's own file, so that the tests hold the pool to the same
// figures.
#ifndef DISPVOP_POOL_LIMITS_H
#define DISPVOP_POOL_LIMITS_H

#include "driver.h"

#include <cstddef>

namespace dispvop::pool_limits {

// No worker claims a file this far or further ahead of the writer: each
// run is announced at its first file's index modulo this, and workers run
// ahead far enough that one held up by its file or by the scheduler holds
// up nobody else.
constexpr std::size_t window = 4096;
// With this many files or fewer left, starting threads costs more than it
// saves on a warm cache: up to here workers save a tenth of the time or
// so, for half as much CPU time again.
constexpr std::size_t serial_files = 384;
// Workers claim runs of consecutive files, so that a claim, a ready flag
// and a wake-up are paid once a run rather than once a file: up to this
// many files, sized so that each worker gets this many runs of what is
// left, down to one file at the end.
constexpr std::size_t max_run = 32;
constexpr std::size_t runs_per_worker = 4;
// With one or two workers the writer, far faster than they are, waits for
// nearly every run, and each wait costs a wake-up on both sides: their
// runs are up to this long.
constexpr std::size_t max_run_few = 96;
constexpr unsigned few_workers = 2;
// A worker costs a thread, its stack and its ring whatever it examines, and
// threads are made one after another: on fast storage a run gets one for
// at most every this many files, which a few hundred files keep busy for
// longer than it takes to make it.
constexpr std::size_t files_per_worker = 128;
// Each report takes the writer a small part of what its file takes a
// worker, but many workers keep it busy: from this many CPUs on the writer
// keeps one of its own, where one more worker would only take turns with
// it and with the reader of its output. On fewer, each worker counts for
// more than that.
constexpr unsigned writer_cpu_from = 8;
constexpr unsigned fast_workers(unsigned cpus) { return cpus >= writer_cpu_from ? cpus - 1 : cpus; }
// Each worker keeps the texts of its finished files in a ring of its own
// until the writer has written them, each text after its length: memory
// stays bounded however slow one file is. A ring has room for a whole run,
// so that the worker of the run the writer waits for never waits for room;
// workers started for slow storage only ever claim one file at a time.
// Many workers run ahead of the writer and fill their rings, whose pages
// are what they add to the process's memory: their rings are small. One or
// two are slower than the writer, and have longer runs.
constexpr std::size_t entry_room = 2 + max_outcome;
constexpr std::size_t ring_bytes = 96 * 1024;
constexpr std::size_t few_ring_bytes = 256 * 1024;
constexpr std::size_t slow_ring_bytes = 16 * 1024;
// A worker short of room waits for a quarter of its ring (see
// examine_run), which what it has published always frees: the ring holds
// a whole run besides.
constexpr bool holds(std::size_t ring, std::size_t run) { return ring >= (run + 1) * entry_room + ring / 4; }
static_assert(holds(ring_bytes, max_run) && holds(few_ring_bytes, max_run_few) && holds(slow_ring_bytes, 1),
              "a ring holds a whole run and a quarter");
// Threads that end together wait for one another: each first faults in
// the C library's code for a thread's end, under a page-table lock they
// share. So on fast storage, with more than few_workers workers, one of
// them ends once no more than this many files for each worker are left
// unclaimed, and its end brings that code in while the others examine the
// last files.
constexpr std::size_t early_end_files = 32;
// A worker short of room naps first, this long and then twice as long each
// time, and only after this many naps asks the writer to wake it (see
// wait_for_room).
constexpr long long room_nap_ns = 100 * 1000;
constexpr unsigned room_naps = 4;
constexpr long long room_naps_ns = room_nap_ns * ((1LL << room_naps) - 1);
// A file that takes longer than this means slow storage: then requests are
// kept in flight by more workers than there are CPUs, up to max_workers,
// one file a claim. Once workers run, a worker that was merely preempted
// on a busy machine takes as long, so it takes slow_evidence such files,
// and one in slow_share at least of those claimed, to start the extra
// workers.
constexpr long long slow_file_ns = 1000 * 1000;
constexpr unsigned slow_evidence = 8;
constexpr unsigned slow_share = 8;
constexpr bool shows_slow_storage(std::size_t slow_files, std::size_t examined) {
    return slow_files >= slow_evidence && slow_files * slow_share >= examined;
}
constexpr unsigned max_workers = 64;
// A writer kept waiting this long for a claimed file has found slow
// storage itself, even if no worker has finished a slow file yet (every
// worker may be held in one).
constexpr long long stall_ns = 200LL * 1000 * 1000;
// The writer tells workers waiting for room in the window of what it has
// freed every this many files, and always before it sleeps.
constexpr std::size_t room_batch = window / 8;
// A worker needs little stack: one ID block and one report. Sanitizers
// keep their own records on it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t worker_stack = 1024 * 1024;
#else
constexpr std::size_t worker_stack = 128 * 1024;
#endif

} // namespace dispvop::pool_limits

#endif
