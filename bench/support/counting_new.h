// A global operator new that counts the allocations of each thread, for benchmarks that show
// a path allocates nothing. Include it from exactly one source file of a benchmark program:
// it replaces the program's operator new and delete.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

// The counting allocator below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanel::bench {
// Allocations made by this thread so far.
inline thread_local uint64_t t_allocs = 0;
}  // namespace orvanel::bench

void* operator new(size_t n) {
    ++orvanel::bench::t_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
