#include "core/large_block_pool.h"

#include <malloc.h>

#include <cstdlib>

#include "core/huge_page_allocator.h"
#include "core/request_memory_limit.h"
#include "core/request_memory_parts.h"
#include "core/sanitizers.h"

#ifdef ORVANEL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#define ORVANEL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ORVANEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ORVANEL_POISON(p, n) ((void)(p), (void)(n))
#define ORVANEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace orvanel {

LargeBlockPool& LargeBlockPool::process() {
    // Never destroyed: blocks are given back until the process ends.
    static LargeBlockPool* const pool =
        new LargeBlockPool(RequestMemoryParts(process_request_memory_limit()).kept_blocks());
    return *pool;
}

LargeBlockPool::LargeBlockPool(size_t most_kept) : most_kept_(most_kept) {
    // Each kept block is kFrom bytes at least: the list never grows (no allocation under the lock,
    // inside operator new).
    Lock lock(mu_);
    kept_.reserve(most_kept / kFrom);
}

LargeBlockPool::~LargeBlockPool() {
    Lock lock(mu_);
    for (const Kept& k : kept_) std::free(k.block);
}

void* LargeBlockPool::take(size_t bytes) noexcept {
    const size_t size = block_bytes(bytes);
    {
        Lock lock(mu_);
        for (size_t i = kept_.size(); i-- > 0;) {  // the last kept is the warmest
            if (kept_[i].bytes != size) continue;
            void* block = kept_[i].block;
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
            kept_bytes_ -= size;
            ORVANEL_UNPOISON(block, size);
            return block;
        }
    }
    return size >= kHugePage ? allocate_huge_block(size) : std::malloc(size);
}

void LargeBlockPool::give(void* block, size_t bytes) noexcept {
    if (block == nullptr) return;
    const size_t size = block_bytes(bytes);
    // A block given back with a size other than its own would be handed out for bytes it does not
    // hold: one that does not hold its size is freed.
    if (size > most_kept_ || ::malloc_usable_size(block) < size) {
        std::free(block);
        return;
    }
    for (;;) {  // the blocks kept longest make way, each freed outside the lock
        void* evicted = nullptr;
        {
            Lock lock(mu_);
            if (kept_bytes_ + size <= most_kept_) {
                ORVANEL_POISON(block, size);
                kept_.push_back({block, size, sweeps_});
                kept_bytes_ += size;
                return;
            }
            evicted = kept_.front().block;
            kept_bytes_ -= kept_.front().bytes;
            kept_.erase(kept_.begin());
        }
        std::free(evicted);
    }
}

size_t LargeBlockPool::free_idle() {
    std::vector<void*> idle;
    size_t freed = 0;
    {
        Lock lock(mu_);
        idle.reserve(kept_.size());
        size_t still = 0;
        for (const Kept& k : kept_) {
            if (k.sweep == sweeps_) {
                kept_[still++] = k;
                continue;
            }
            idle.push_back(k.block);
            kept_bytes_ -= k.bytes;
            freed += k.bytes;
        }
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(still), kept_.end());
        ++sweeps_;
    }
    for (void* block : idle) std::free(block);
    return freed;
}

size_t LargeBlockPool::kept_bytes() const {
    Lock lock(mu_);
    return kept_bytes_;
}

}  // namespace orvanel
