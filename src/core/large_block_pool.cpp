#include "core/large_block_pool.h"

#include <malloc.h>

#include <cstdlib>

#include "core/huge_page_allocator.h"
#include "core/request_memory.h"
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

void LargeBlockPool::draw_on(const RequestMemory& budget) {
    // Reserved outside the lock: a list this long comes from the pool itself.
    std::vector<Kept> kept;
    kept.reserve((most_kept_ + budget.limit()) / kFrom);
    Lock lock(mu_);
    kept.assign(kept_.begin(), kept_.end());
    kept_.swap(kept);
    budget_ = &budget;
}

size_t LargeBlockPool::keepable() const {
    if (budget_ == nullptr) return most_kept_;
    const size_t limit = budget_->limit();
    return most_kept_ + limit - std::min(budget_->in_use(), limit);
}

void* LargeBlockPool::evict_oldest() {
    void* block = kept_.front().block;
    kept_bytes_.fetch_sub(kept_.front().bytes, std::memory_order_relaxed);
    kept_.erase(kept_.begin());
    return block;
}

void LargeBlockPool::fit_budget() {
    if (kept_bytes_.load(std::memory_order_relaxed) <= most_kept_) return;
    for (;;) {  // each freed outside the lock
        void* evicted = nullptr;
        {
            Lock lock(mu_);
            if (kept_.empty() || kept_bytes_.load(std::memory_order_relaxed) <= keepable()) return;
            evicted = evict_oldest();
        }
        std::free(evicted);
    }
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
            kept_bytes_.fetch_sub(size, std::memory_order_relaxed);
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
            const size_t kept = kept_bytes_.load(std::memory_order_relaxed);
            if (kept + size <= keepable() && kept_.size() < kept_.capacity()) {
                ORVANEL_POISON(block, size);
                kept_.push_back({block, size, sweeps_});
                kept_bytes_.fetch_add(size, std::memory_order_relaxed);
                return;
            }
            if (kept_.empty()) break;
            evicted = evict_oldest();
        }
        std::free(evicted);
    }
    std::free(block);
}

size_t LargeBlockPool::free_idle(std::chrono::steady_clock::time_point now) {
    size_t count = 0;
    {
        Lock lock(mu_);
        if (last_sweep_ && now - *last_sweep_ < kIdleAfter) return 0;
        last_sweep_ = now;
        count = kept_.size();
    }
    std::vector<void*> idle;
    idle.reserve(count);  // outside the lock: a long list comes from the pool itself
    size_t freed = 0;
    {
        Lock lock(mu_);
        size_t still = 0;
        for (const Kept& k : kept_) {
            if (k.sweep == sweeps_ || idle.size() == idle.capacity()) {
                kept_[still++] = k;
                continue;
            }
            idle.push_back(k.block);
            kept_bytes_.fetch_sub(k.bytes, std::memory_order_relaxed);
            freed += k.bytes;
        }
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(still), kept_.end());
        ++sweeps_;
    }
    for (void* block : idle) std::free(block);
    return freed;
}

}  // namespace orvanel
