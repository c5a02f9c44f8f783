// The pool's clock: how long files and waits take.
#ifndef DISPVOP_CLOCK_H
#define DISPVOP_CLOCK_H

#include <ctime>

namespace dispvop {

inline long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

} // namespace dispvop

#endif
