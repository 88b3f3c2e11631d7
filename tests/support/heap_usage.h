// Bytes the allocator has handed out and not taken back, for memory budgets in tests. Under the
// address sanitizer the allocator is not glibc's and the figure means nothing: tests skip their
// budget there.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace orvanel::testing {

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kHeapUsageKnown = false;
#else
inline constexpr bool kHeapUsageKnown = true;
#endif

inline size_t heap_bytes_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace orvanel::testing
