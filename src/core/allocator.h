// The process's allocator, as the code that returns free pages and budgets memory sees it: jemalloc
// where the executable links it (the release servers), glibc's malloc or a sanitizer's otherwise.
#pragma once

#include <cstddef>

namespace orvanel::allocator {

// Whether jemalloc serves this process's malloc. Its background threads give dirty pages back by
// decay without holding the threads that allocate; glibc's return holds an arena for its whole walk.
bool is_jemalloc();

// Bytes the allocator has handed out and not taken back: what no return of free pages gives back.
size_t bytes_in_use();

// Gives the allocator's free pages back to the system now. Slow (a madvise per free run or extent):
// only the page returner's thread calls it, never a thread that serves calls.
void return_free_pages();

}  // namespace orvanel::allocator
