#pragma once

// The global operator new of the binaries that link failing_allocation.cpp: it counts the
// allocations, keeps the largest, and can make a chosen one fail. (Under valgrind, whose allocator
// takes the place of these operators, neither works.)
#include <cstddef>

namespace failingallocation {

/// The allocations made so far, and the largest of them in bytes.
extern std::size_t count;
extern std::size_t largest;
/// 0: disarmed; n > 0: the n-th allocation from now fails; -1: it has.
extern long countdown;

/// Counts down an armed countdown: whether this event is the one that fails.
inline bool strikes(long& armed) {
    if (armed > 0 && --armed == 0) {
        armed = -1;
        return true;
    }
    return false;
}

}  // namespace failingallocation
