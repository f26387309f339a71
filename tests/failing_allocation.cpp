// The replaced global operator new and delete of failing_allocation.h.
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace failingallocation {

std::size_t count = 0;
std::size_t largest = 0;
long countdown = 0;

}  // namespace failingallocation

void* operator new(std::size_t size) {
    ++failingallocation::count;
    if (size > failingallocation::largest) {
        failingallocation::largest = size;
    }
    if (failingallocation::strikes(failingallocation::countdown)) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// GCC takes free() of what operator new returned for a mismatch, not seeing that new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
