// Bounded MPMC ring with a sequence number per cell.
#include "page/dirty_queue.h"

#include <algorithm>

namespace orvanel::page {

// Hands page ids between threads through a ring whose cells carry their own turn number. Positions
// only count up and are taken modulo the size to find a cell. A push at position p needs sequence
// p and leaves p + 1, which the pop at p waits for.
DirtyPageQueue::DirtyPageQueue(size_t slots) {
    // Two cells at least: with one, a filled cell's sequence would read as free.
    size_t n = std::max<size_t>(slots, 2);
    size_ = n;
    cells_ = std::make_unique<Cell[]>(n);
    for (size_t i = 0; i < n; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

bool DirtyPageQueue::push(PageId id) {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& c = cells_[pos % size_];
        size_t seq = c.seq.load(std::memory_order_acquire);
        auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
        if (diff == 0) {
            if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                c.value = id.raw();
                // Stored after the value, with release, so a pop that sees p + 1 also sees the id.
                c.seq.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            // With 4 cells all filled, position 4 meets cell 0 at sequence 1, a difference of -3.
            return false;  // full
        } else {
            pos = head_.load(std::memory_order_relaxed);
        }
    }
}

std::optional<PageId> DirtyPageQueue::pop() {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& c = cells_[pos % size_];
        size_t seq = c.seq.load(std::memory_order_acquire);
        auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
        if (diff == 0) {
            if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                PageId id(c.value);
                // Opens the cell for the next lap: with 4 cells, popping position 0 leaves 4,
                // which push expects at position 4.
                c.seq.store(pos + size_, std::memory_order_release);
                return id;
            }
        } else if (diff < 0) {
            return std::nullopt;  // empty
        } else {
            pos = tail_.load(std::memory_order_relaxed);
        }
    }
}

}  // namespace orvanel::page
