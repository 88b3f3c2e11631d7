// DirtyPageQueue: a bounded lock-free queue of page ids for many producers and consumers.
// A push into a full queue is dropped, never waited on: flush's sweep of the cache finds
// those pages anyway.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/ids.h"

namespace orvanel::page {

class DirtyPageQueue {
public:
    // Room for `slots` ids (2 at least).
    explicit DirtyPageQueue(size_t slots);

    // False when the queue is full and the id was dropped.
    bool push(PageId id);
    std::optional<PageId> pop();
    size_t slots() const { return size_; }

private:
    struct Cell {
        std::atomic<size_t> seq;
        uint64_t value;
    };

    size_t size_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<size_t> head_{0};  // next slot to push into
    alignas(64) std::atomic<size_t> tail_{0};  // next slot to pop from
};

}  // namespace orvanel::page
