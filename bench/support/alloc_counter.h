// Counts the allocations each thread makes. Include it in exactly one file of a benchmark
// program: it replaces the global operator new and delete (malloc and free, paired on purpose).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanel::bench {
inline thread_local uint64_t t_allocs = 0;  // allocations made by this thread
}  // namespace orvanel::bench

void* operator new(size_t n) {
    ++orvanel::bench::t_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
