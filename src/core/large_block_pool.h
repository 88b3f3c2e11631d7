// Blocks of 64 KiB and more, kept for the next block of their size once freed. A large write's
// bytes pass through several such blocks that live for one call (its request buffer at each
// doubling, the decoded body, the log record). Freed, they went back to the kernel (from 1 MiB,
// process.cpp) or had their pages returned (the page returner), and the next call's were zeroed
// and faulted in again before a byte was copied into them, at more cost than the copies. Kept,
// the next call of that size finds them warm. What is kept is bounded
// (RequestMemoryParts::kept_blocks for the process's pool): past it, the blocks kept longest are
// freed, and those no take reused between two asks to return free pages (free_idle) go back too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/thread_annotations.h"

namespace orvanel {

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
    // Frees the blocks kept since the last call that no take reused meanwhile: kept for a load
    // that has gone. Returns the bytes freed.
    size_t free_idle() EXCLUDES(mu_);

    size_t most_kept() const { return most_kept_; }
    size_t kept_bytes() const EXCLUDES(mu_);

private:
    struct Kept {
        void* block;
        size_t bytes;    // block_bytes of what it was taken for
        uint64_t sweep;  // free_idle calls before it was kept
    };

    const size_t most_kept_;
    mutable Mutex mu_;
    std::vector<Kept> kept_ GUARDED_BY(mu_);  // oldest first; never past its first capacity
    size_t kept_bytes_ GUARDED_BY(mu_) = 0;
    uint64_t sweeps_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvanel
