// An allocator for the record index's table: large blocks come from the kernel with their
// pages already in place. Touching fresh anonymous memory page by page is slow (one fault per
// 4 KiB), and a table of a million entries is over 100 MiB: every growth of the index, which
// holds the index's write lock, and every open that loads a snapshot would pay for it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace orvanel::store {

inline constexpr size_t kPopulateFromBytes = size_t{1} << 20;

inline constexpr size_t kHuge = size_t{2} << 20;
inline constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE (Linux 5.14)
inline size_t round_up(size_t bytes) {
    return (bytes + kHuge - 1) & ~(kHuge - 1);
}

template <typename T>
struct PopulatedAllocator {
    using value_type = T;

    PopulatedAllocator() = default;
    template <typename U>
    PopulatedAllocator(const PopulatedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kPopulateFromBytes) return static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
        // Huge pages where the kernel offers them: a probe into a table this size would
        // otherwise miss the TLB nearly every time. Mapped with room to align to 2 MiB.
        const size_t len = round_up(bytes);
        void* base = ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        const uintptr_t b = reinterpret_cast<uintptr_t>(base);
        const uintptr_t start = (b + kHuge - 1) & ~(kHuge - 1);
        if (start > b) ::munmap(base, start - b);
        if (b + kHuge > start) ::munmap(reinterpret_cast<void*>(start + len), b + kHuge - start);
        void* p = reinterpret_cast<void*>(start);
        ::madvise(p, len, MADV_HUGEPAGE);
        // Pages in place at once; where the kernel lacks this, first use faults them in.
        ::madvise(p, len, kPopulateWrite);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < kPopulateFromBytes) {
            ::operator delete (p, std::align_val_t{alignof(T)});
            return;
        }
        ::munmap(p, round_up(bytes));
    }

    template <typename U>
    friend bool operator==(const PopulatedAllocator&, const PopulatedAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace orvanel::store
