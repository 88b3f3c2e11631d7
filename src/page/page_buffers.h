// The bytes of cached pages, carved from huge-page blocks. Cached pages are made by the hundred as
// large records are written, and a page faulted in 4 KiB at a time costs this kernel far more than
// the record's bytes copied into it; a block of 2 MiB holds 32 pages of 64 KiB and faults once.
// The blocks are bounded by the caches' own bound: no more than the pages the caches registered
// may hold, rounded up to a block; past that, and for pages of other sizes, the bytes come from
// the heap. A freed page's slot is taken again first; a block with no page left goes back to the
// large blocks kept for reuse (LargeBlockPool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/thread_annotations.h"

namespace orvanel::page {

class PageBuffers {
public:
    static constexpr size_t kSlotBytes = size_t{64} << 10;

    // The buffers of every cache in the process.
    static PageBuffers& process();

    PageBuffers() = default;
    ~PageBuffers();
    PageBuffers(const PageBuffers&) = delete;
    PageBuffers& operator=(const PageBuffers&) = delete;

    // A cache that may hold `pages` pages comes and goes: what the blocks may hold follows.
    void add_pages(size_t pages) EXCLUDES(mu_);
    void remove_pages(size_t pages) EXCLUDES(mu_);

    // The bytes of one page of `size`, zeroed if asked; give() takes them back.
    uint8_t* take(size_t size, bool zeroed) EXCLUDES(mu_);
    void give(uint8_t* bytes) EXCLUDES(mu_);

    // Blocks held now (for tests).
    size_t blocks() const EXCLUDES(mu_);

private:
    struct Block {
        uint32_t free = 0;  // a bit per slot
    };
    uint8_t* take_slot() REQUIRES(mu_);

    mutable Mutex mu_;
    size_t pages_ GUARDED_BY(mu_) = 0;
    std::unordered_map<uintptr_t, Block> blocks_ GUARDED_BY(mu_);
    std::vector<uintptr_t> with_free_ GUARDED_BY(mu_);  // the blocks with a free slot, each once
};

}  // namespace orvanel::page
