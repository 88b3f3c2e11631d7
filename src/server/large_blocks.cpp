// Blocks of 2 MiB and more start on huge pages, whoever takes them. A large request's bytes pass
// through buffers of many types (the decoded message's body, the stored body, a batch's items),
// each a block of its own from the kernel (process.cpp maps blocks of 1 MiB and more on their own
// and unmaps them when freed): faulted in 4 KiB pages, such a buffer costs far more than the
// bytes copied into it. The rest of the family (new[], the nothrow forms) comes here, and the
// standard delete frees what this takes. Sanitizer builds keep their runtime's allocator, where
// their checks are.
#include "core/sanitizers.h"

#ifndef ORVANEL_SANITIZED_HEAP

#include <cstdlib>
#include <new>

#include "core/huge_page_allocator.h"

void* operator new(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    for (;;) {
        void* p = bytes >= orvanel::kHugePage ? orvanel::allocate_huge_block(bytes) : std::malloc(bytes);
        if (p != nullptr) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

#endif
