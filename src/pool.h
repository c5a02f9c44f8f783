// Examining many files at once. Worker threads open and read files
// concurrently; the calling thread alone writes, every report in argument
// order, so the output is the same as one file at a time.
#ifndef DISPVOP_POOL_H
#define DISPVOP_POOL_H

#include "output.h"

#include <cstddef>

namespace dispvop {

// Appends "name: " and the outcome of each of names[0..count) to `out` in
// that order, calling out.file_done() after each, and stops once a write
// has failed. A small run is examined on the calling thread alone; workers
// start once more than 384 files remain or a file proves slow. Every worker
// has ended when this returns; the thread that starts them may still wait
// to be asked for more, and the process's exit ends it, so this is called
// once, before the process exits. False when any file failed.
bool examine_all(char *const *names, std::size_t count, output &out);

} // namespace dispvop

#endif
