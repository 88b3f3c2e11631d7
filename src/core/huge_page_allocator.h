// An allocator for large short-lived buffers that are filled at once (a freeze's staging arrays, a
// request's bytes, a log record). Such a buffer fresh from the kernel costs far more to fault in
// 4 KiB pages than the work done in it: blocks of 64 KiB and more come from LargeBlockPool, warm
// where one of their size was freed, and those of 2 MiB and more are aligned and their whole huge
// pages advised as such. The tail past the last whole huge page keeps 4 KiB
// pages, unless it falls short of a whole one by no more than kHugeTailSlack: a block holds at
// most that much resident memory past its bytes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "core/large_block_pool.h"

namespace orvanel {

inline constexpr size_t kHugePage = size_t{2} << 20;
// A body just short of 4 MiB would otherwise fault half of itself in 4 KiB pages.
inline constexpr size_t kHugeTailSlack = size_t{64} << 10;

// What a heap block of `bytes` may hold resident at most: below LargeBlockPool::kFrom, malloc's chunk
// (its header, rounded up to 16 bytes, 32 at least); from there the pool's block, the huge-page tail
// that allocate_huge_block may add to it, and the page of its mapping's header.
constexpr size_t heap_block_bytes(size_t bytes) {
    if (bytes < LargeBlockPool::kFrom) return bytes + 8 <= 32 ? 32 : (bytes + 8 + 15) / 16 * 16;
    const size_t block = LargeBlockPool::block_bytes(bytes);
    return block + (block >= kHugePage ? kHugeTailSlack : 0) + 4096;
}

// A block of `bytes` (kHugePage or more) that starts on a huge page; nullptr when there is no
// memory. Freed with free().
inline void* allocate_huge_block(size_t bytes) noexcept {
    size_t advised = bytes / kHugePage * kHugePage;
    if (advised != bytes && advised + kHugePage - bytes <= kHugeTailSlack) advised += kHugePage;
    // posix_memalign, not aligned_alloc: the size need not be a multiple of the alignment, so a
    // block takes no more than its bytes.
    void* p = nullptr;
    if (::posix_memalign(&p, kHugePage, advised > bytes ? advised : bytes) != 0) return nullptr;
    ::madvise(p, advised, MADV_HUGEPAGE);  // advice only: 4 KiB pages still work
    return p;
}

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < LargeBlockPool::kFrom) return std::allocator<T>{}.allocate(n);
        void* p = LargeBlockPool::process().take(bytes);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < LargeBlockPool::kFrom) return std::allocator<T>{}.deallocate(p, n);
        LargeBlockPool::process().give(p, n * sizeof(T));
    }
    template <class U>
    friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) {
        return true;
    }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

// For byte buffers that are only ever grown to take a copy (a request's bytes, a log record):
// bytes made without a value are left as they are, so a resize before a whole copy costs no pass
// of zeros over them. A value given (assign, resize with one) is still written.
struct UnsetBytesAllocator : HugePageAllocator<uint8_t> {
    template <class U>
    struct rebind {
        using other = std::conditional_t<std::is_same_v<U, uint8_t>, UnsetBytesAllocator, HugePageAllocator<U>>;
    };
    void construct(uint8_t* p) noexcept { ::new (static_cast<void*>(p)) uint8_t; }
    void construct(uint8_t* p, uint8_t value) noexcept { *p = value; }
};

using HugePageBytes = std::vector<uint8_t, UnsetBytesAllocator>;

// A vector of this allocator moves and copies its items one by one where a plain vector moves
// them whole: these grow and append with whole copies.
template <class T, class A>
requires std::is_trivially_copyable_v<T>
void reserve_whole(std::vector<T, A>& v, size_t capacity) {
    if (capacity <= v.capacity()) return;
    std::vector<T, A> grown;
    grown.reserve(capacity);
    grown.resize(v.size());
    if (!v.empty()) std::memcpy(grown.data(), v.data(), v.size() * sizeof(T));
    v.swap(grown);
}

template <class T, class A>
requires std::is_trivially_copyable_v<T>
void append_whole(std::vector<T, A>& v, std::span<const T> items) {
    const size_t at = v.size();
    v.resize(at + items.size());
    if (!items.empty()) std::memcpy(v.data() + at, items.data(), items.size_bytes());
}

}  // namespace orvanel
