// Blocks of 64 KiB and more come from the process's LargeBlockPool, whoever takes them: warm where
// one of their size was freed, else fresh, from 2 MiB on starting on huge pages. A large request's
// bytes pass through buffers of many types (the decoded message's body, the stored body, a batch's
// items), each a block of its own from the kernel (process.cpp maps blocks of 1 MiB and more on
// their own and unmaps them when freed): faulted in fresh, such a buffer costs far more than the
// bytes copied into it. The rest of the family (new[], the nothrow forms) comes here. A delete
// that says its size gives its block back to the pool; one that does not frees it (the pool's
// blocks are the allocator's). Sanitizer builds keep their runtime's allocator, where their checks
// are.
#include "core/sanitizers.h"

#ifndef ORVANEL_SANITIZED_HEAP

#include <cstdlib>
#include <new>

#include "core/large_block_pool.h"

void* operator new(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    for (;;) {
        void* p = bytes >= orvanel::LargeBlockPool::kFrom ? orvanel::LargeBlockPool::process().take(bytes)
                                                          : std::malloc(bytes);
        if (p != nullptr) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t bytes) noexcept {
    if (bytes >= orvanel::LargeBlockPool::kFrom) return orvanel::LargeBlockPool::process().give(p, bytes);
    std::free(p);
}

void operator delete[](void* p, std::size_t bytes) noexcept {
    operator delete(p, bytes);
}

#endif
