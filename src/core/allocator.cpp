#include "core/allocator.h"

#include <malloc.h>

#include <cstdint>

#include "core/sanitizers.h"

// jemalloc's control call, present only when the executable links jemalloc: a weak reference is null
// otherwise, so one build of this file serves the servers and the test programs that keep glibc's.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

#ifdef ORVANEL_ADDRESS_SANITIZER
// The sanitizer runtime's count; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvanel::allocator {

bool is_jemalloc() {
    return &mallctl != nullptr;
}

size_t bytes_in_use() {
#ifdef ORVANEL_ADDRESS_SANITIZER
    // Of the bytes asked for: no chunk headers, no quarantine.
    return __sanitizer_get_current_allocated_bytes();
#else
    if (is_jemalloc()) {
        // Its counts are merged from the arenas when the epoch moves on.
        uint64_t epoch = 1;
        size_t epoch_size = sizeof epoch;
        mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size);
        size_t allocated = 0, size = sizeof allocated;
        return mallctl("stats.allocated", &allocated, &size, nullptr, 0) == 0 ? allocated : 0;
    }
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

void return_free_pages() {
    if (is_jemalloc()) {
        // Every arena's (4096 names them all): each takes its decay lock alone, which a thread that
        // allocates or frees only tries, so none waits for the madvise calls.
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

}  // namespace orvanel::allocator
