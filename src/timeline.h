// A timeline of a run, for the bench's dispvop-timeline (built with
// DISPVOP_TIMELINE): each mark takes a slot with one relaxed fetch_add and
// reads the monotonic clock; nothing is allocated. The slots are written
// out at exit to the file named by DISPVOP_TIMELINE_OUT. In dispvop
// itself every mark expands to nothing.
#ifndef DISPVOP_TIMELINE_H
#define DISPVOP_TIMELINE_H

#ifndef DISPVOP_TIMELINE
#define DISPVOP_TIMELINE 0
#endif

#if DISPVOP_TIMELINE
namespace dispvop::timeline {

// The steps, in the order a run meets them. A mark's thread is 0 for the
// main thread (the writer), 1 for the starter, 2 + k for worker k; a join
// is marked on the main thread with the thread it joined.
enum step : unsigned {
    main_begun,
    cpus_counted,
    descriptors_counted,
    starter_made,
    starter_begun,
    table_taken,
    worker_made,
    worker_begun,
    first_claim,
    report_written, // each write() of standard output
    thread_ended,
    joined,
    exited,
};

void mark(step s, unsigned thread);
// Writes every mark to $DISPVOP_TIMELINE_OUT, if set: one line a mark,
// "step thread ns cpu", ns from main_begun, cpu the one the thread ran on.
void write_out();

} // namespace dispvop::timeline

#define DISPVOP_MARK(step, thread) ::dispvop::timeline::mark(::dispvop::timeline::step, unsigned(thread))
#define DISPVOP_TIMELINE_WRITE() ::dispvop::timeline::write_out()
#else
#define DISPVOP_MARK(step, thread) ((void)0)
#define DISPVOP_TIMELINE_WRITE() ((void)0)
#endif

#endif
