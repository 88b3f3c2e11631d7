// Bytes the allocator has handed out and not taken back, for memory budgets in tests. Under the
// address sanitizer the allocator is the sanitizer's: its own count, of the bytes asked for (no
// chunk headers, no quarantine), stands in for glibc's.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "core/sanitizers.h"

#ifdef ORVANEL_ADDRESS_SANITIZER
// The sanitizer runtime's count; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvanel::testing {

inline size_t heap_bytes_in_use() {
#ifdef ORVANEL_ADDRESS_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace orvanel::testing
