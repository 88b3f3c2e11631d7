// Blocks of 64 KiB and more, kept for the next block of their size once freed. A large write's
// bytes pass through several such blocks that live for one call (its request buffer at each
// doubling, the decoded body, the log record). Freed, they went back to the kernel (from 1 MiB,
// process.cpp) or had their pages returned (the page returner), and the next call's were zeroed
// and faulted in again before a byte was copied into them, at more cost than the copies. Kept,
// the next call of that size finds them warm. What is kept is bounded
// (RequestMemoryParts::kept_blocks for the process's pool), and past that by the room the request
// budget has free (draw_on): calls in flight hold their blocks charged, and as many again would
// churn through a fixed bound a few calls wide, each fresh block zeroed and faulted in. A take of
// the budget that needs the room has the blocks kept longest freed first (fit_budget), so what is
// kept and what is charged stay within the budget and the fixed part together. Blocks that no take
// reused between two asks to return free pages, a second apart at least (free_idle), go back too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/thread_annotations.h"

namespace orvanel {

class RequestMemory;

class LargeBlockPool {
public:
    // Blocks of this size and more come and go through a pool.
    static constexpr size_t kFrom = size_t{64} << 10;
    // A block's size: the bytes asked for rounded up to 64 KiB, so that blocks for nearly the same
    // size are one another's, and a block holds at most that much past its bytes.
    static constexpr size_t kGrain = size_t{64} << 10;
    static constexpr size_t block_bytes(size_t bytes) { return (bytes + kGrain - 1) / kGrain * kGrain; }

    // The process's pool; it keeps RequestMemoryParts::kept_blocks of the process's budget.
    static LargeBlockPool& process();

    explicit LargeBlockPool(size_t most_kept);
    ~LargeBlockPool();
    LargeBlockPool(const LargeBlockPool&) = delete;
    LargeBlockPool& operator=(const LargeBlockPool&) = delete;

    // A block for `bytes` (kFrom or more): one kept of its size, else a fresh one, which starts on
    // a huge page from kHugePage on (allocate_huge_block). nullptr when there is no memory.
    // Freed with give(block, bytes), or free().
    void* take(size_t bytes) noexcept EXCLUDES(mu_);
    // Takes back a block that take(bytes) gave, with the same `bytes`: kept, the blocks kept
    // longest freed past the bound; one larger than the bound is freed at once.
    void give(void* block, size_t bytes) noexcept EXCLUDES(mu_);
    // Frees the blocks kept since the last sweep that no take reused meanwhile: kept for a load
    // that has gone. A sweep comes kIdleAfter after the last one at the soonest (`now` is the
    // steady clock's; a call sooner sweeps nothing): under load the asks to return free pages come
    // every few large calls, sooner than each of the calls in flight comes back for its next
    // block, and a sweep at each freed the blocks of the calls still on their way. Returns the
    // bytes freed.
    static constexpr std::chrono::milliseconds kIdleAfter{1000};
    size_t free_idle(std::chrono::steady_clock::time_point now) EXCLUDES(mu_);

    // Keeps past most_kept() as much as `budget` has free beside what it holds; the budget calls
    // fit_budget after each take. Set once, before the pool is shared.
    void draw_on(const RequestMemory& budget) EXCLUDES(mu_);
    // Frees the blocks kept longest until what is kept fits most_kept() and the budget's free room.
    void fit_budget() EXCLUDES(mu_);

    size_t most_kept() const { return most_kept_; }
    size_t kept_bytes() const { return kept_bytes_.load(std::memory_order_relaxed); }

private:
    struct Kept {
        void* block;
        size_t bytes;    // block_bytes of what it was taken for
        uint64_t sweep;  // free_idle calls before it was kept
    };

    // What may be kept now: most_kept_, and the budget's free room.
    size_t keepable() const REQUIRES(mu_);
    // Takes the block kept longest out of the list; the caller frees it outside the lock.
    void* evict_oldest() REQUIRES(mu_);

    const size_t most_kept_;
    mutable Mutex mu_;
    const RequestMemory* budget_ GUARDED_BY(mu_) = nullptr;
    // Oldest first; never past the capacity reserved for the most that may be kept (at the start
    // and by draw_on): no allocation under the lock, inside operator new.
    std::vector<Kept> kept_ GUARDED_BY(mu_);
    // Written under mu_; read without it by fit_budget's quick look.
    std::atomic<size_t> kept_bytes_{0};
    uint64_t sweeps_ GUARDED_BY(mu_) = 0;
    std::optional<std::chrono::steady_clock::time_point> last_sweep_ GUARDED_BY(mu_);
};

}  // namespace orvanel
