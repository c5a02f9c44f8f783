// Handing reports from workers to the writer. Workers claim runs of
// consecutive files, examine each into a ring of their own and announce the
// run; the writer, the calling thread, writes the runs in argument order,
// taking files itself while no worker is there to. What happens to the
// threads is the starter's (starter.h); when files count as slow, and what
// then, is the pool's policy, which it tells through `pace` (pace.h).
#ifndef DISPVOP_HANDOVER_H
#define DISPVOP_HANDOVER_H

#include "driver.h"
#include "eventcount.h"
#include "output.h"
#include "pace.h"
#include "pool_limits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dispvop {

// Shared between the writer and the workers:
//   claim_      the next file nobody has claimed; workers claim runs, the
//               writer, with a compare, the one it is to write next while
//               no worker is there;
//   written_    files written, which bounds the claims (window);
//   heads_      the runs: which worker has them, where in its ring,
//               published by heads_[].ready;
//   rings_      each worker's texts, and how far the writer has taken
//               them (tail);
//   wanted_     the file the writer waits for;
//   stop_       the writer has stopped: nothing more is written, so
//               nothing more is opened;
//   ended_early_  a worker has ended early (early_end_files);
//   writer_opens_ twice the opens of files of the writer's own: odd while
//               it holds one in the process's descriptor table;
//   output_closing_, output_error_  closes of standard output's file away
//               from its turn (a worker's, the starter's copies) under way,
//               and an error one of them took that is not yet reported;
//   done_, room_  eventcounts: runs done, for the writer; room in the
//               window, for the workers; and each ring's own, room in it.
class handover {
public:
    handover(char *const *names, std::size_t count, output &out, std::size_t first, const file_id &output_file,
             pace &p);
    ~handover();
    handover(const handover &) = delete;
    handover &operator=(const handover &) = delete;

    // Runs are sized so that each of `workers` gets runs_per_worker of what
    // is left. Before any worker starts.
    void expect_workers(unsigned workers);

    // For the starter, before it makes a worker: whether workers' opens
    // refuse magic links (magic_links_refusable()).
    void refuse_magic_links(bool yes) { refuse_magic_.store(yes, std::memory_order_relaxed); }
    // For the starter: the size of the ring of a worker made now, whose
    // bytes take entry_room more; and worker k's ring set up in such bytes,
    // before its thread is made, false for want of memory.
    std::size_t ring_size() const;
    bool make_ring(unsigned k, char *bytes, std::size_t size);
    // Files nobody has claimed.
    std::size_t unclaimed() const;
    // Worker k's work, on its own thread: runs claimed and examined until
    // every file is claimed or the writer has stopped, or, for one worker,
    // until the last files are left to the others.
    void work(unsigned k);

    // The writer: writes every report from the first file on, or until a
    // write fails, then stops the workers (stop()). False when a file
    // failed.
    bool write_all();
    // Stops the workers: they claim and open nothing more. Wakes those
    // waiting for room in the window; wake_worker(k) wakes worker k if it
    // waits for room in its ring, once its ring is known to be there.
    void stop();
    void wake_worker(unsigned k);
    // Wakes the writer to look again whether it takes files itself.
    void wake_writer() { done_.notify(); }
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    // The same, ordered after a store of the starter's own (starter.cpp).
    bool stopped_after_store() const { return stop_.load(std::memory_order_seq_cst); }

    // Whether descriptor fd is one of standard output's file.
    bool is_output(int fd) const;
    // Closes fd, a descriptor of standard output's file, away from the
    // file's turn. An error the close takes (NFS and FUSE report a
    // write-back error once, at the next close of any descriptor of the
    // file) is reported where one file at a time's closes would take it:
    // at the file's next turn, or at the end (output_error()).
    void close_output(int fd);
    // Such an error not reported at a turn of the file, or 0; once every
    // thread that closes one has ended.
    int output_error() const { return output_error_.load(std::memory_order_relaxed); }

private:
    // Zero, as calloc leaves it, until a run is first announced here.
    // calloc clears every page it hands out, so there are only as many
    // heads as files, up to the window: 1,000 files clear 6 pages, not 24.
    struct run_head {
        // tag() of the run's first file once the run is done.
        std::atomic<std::uint32_t> ready;
        std::uint32_t files;
        std::uint32_t worker;
        bool ok;
        std::size_t at; // in the worker's ring
    };

    struct alignas(64) ring {
        // Ring bytes, and past their end room for one text that starts
        // near it, so that every text lies in one piece.
        char *bytes = nullptr;
        std::size_t size = 0;
        std::string scratch; // the text being made
        std::size_t head = 0; // the worker's own
        bool waits_long = false; // its last wait for room outlasted the naps
        alignas(64) std::atomic<std::size_t> tail{0};
        // The tail the worker waits to be woken for; past any tail while
        // it naps.
        std::atomic<std::size_t> want{0};
        eventcount room;
    };

    static std::uint32_t tag(std::size_t i) { return std::uint32_t(i + 1); }
    // The head of the run that starts at file w.
    run_head &head(std::size_t w) const { return heads_[(w - first_) % pool_limits::window]; }
    bool ready(std::size_t w) const { return head(w).ready.load(std::memory_order_acquire) == tag(w); }

    // Workers.
    bool claim(std::size_t &first, std::size_t &files, std::size_t longest);
    void examine_run(unsigned k, std::size_t first, std::size_t files);
    void wait_for_room(ring &r, std::size_t want);
    std::uint16_t leave(int fd, bool is_output);

    // The writer.
    std::size_t write_run(std::size_t w);
    void write_entry(const char *name, const char *text, std::size_t n);
    void wait_for_run(std::size_t w);
    bool examine_here(const char *name, bool close_failed = false);
    int take_output_error();
    std::size_t examine_claimed(std::size_t w);

    char *const *const names_;
    const std::size_t count_;
    output &out_;
    const std::size_t first_;
    // The file standard output writes to, which workers leave to the
    // writer.
    const file_id output_file_;
    // On a terminal each report is shown as soon as it is done: one file a
    // claim.
    const bool one_at_a_time_;
    pace &pace_;
    // Files a run is sized by: runs_per_worker runs for each worker, up to
    // longest_run_ files.
    std::size_t run_divisor_ = 1;
    std::size_t longest_run_ = pool_limits::max_run;
    // Files left unclaimed at which one worker ends; 0 for none.
    std::size_t early_end_ = 0;
    // Set once, before the first worker is made; the writer may look at it
    // meanwhile.
    std::atomic<bool> refuse_magic_{false};

    // The writer's own.
    bool ok_ = true;
    std::size_t room_told_;
    std::string here_; // the text of a file the writer examines itself

    // One for each file from first_ on, up to pool_limits::window.
    run_head *const heads_;
    alignas(64) std::atomic<std::size_t> claim_;
    alignas(64) std::atomic<std::size_t> written_;
    std::atomic<std::size_t> wanted_{0};
    eventcount done_;
    eventcount room_;
    // Read before each file or near the end of a run, and each stored
    // once: on a line of their own, which no run's hand-over takes from
    // the workers' caches.
    alignas(64) std::atomic<bool> stop_{false};
    std::atomic<bool> ended_early_{false};

    alignas(64) std::atomic<std::uint32_t> writer_opens_{0};

    alignas(64) std::atomic<unsigned> output_closing_{0};
    std::atomic<int> output_error_{0};
    eventcount output_closed_;

    ring rings_[pool_limits::max_workers];
};

} // namespace dispvop

#endif
