/*
 * Supplies and takes back the bytes of pages, carving them from 32-slot blocks when the size is
 * exactly one slot and using the heap otherwise. In a block's mask a set bit is a free slot;
 * with_free_ lists the blocks whose mask is not zero, and both change together under mu_. A
 * returned pointer carries no record of its origin: its address rounded down to a block boundary
 * is looked up in blocks_, which works because blocks start on kHugePage boundaries.
 */
#include "page/page_buffers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/huge_page_allocator.h"
#include "core/large_block_pool.h"

namespace orvanel::page {

namespace {

constexpr size_t kSlots = kHugePage / PageBuffers::kSlotBytes;
static_assert(kSlots == 32, "a block's slots are the bits of a uint32_t");
constexpr uint32_t kAllFree = ~uint32_t{0};

uintptr_t block_of(const uint8_t* bytes) {
    return reinterpret_cast<uintptr_t>(bytes) & ~(uintptr_t{kHugePage} - 1);
}

}  // namespace

PageBuffers& PageBuffers::process() {
    static PageBuffers* const buffers = new PageBuffers();  // never destroyed: pages may outlive statics
    return *buffers;
}

PageBuffers::~PageBuffers() {
    Lock lock(mu_);
    for (const auto& [base, block] : blocks_) LargeBlockPool::process().give(reinterpret_cast<void*>(base), kHugePage);
}

void PageBuffers::add_pages(size_t pages) {
    Lock lock(mu_);
    pages_ += pages;
}

void PageBuffers::remove_pages(size_t pages) {
    Lock lock(mu_);
    // Clamped so that the unsigned count cannot wrap; a lower count stops new blocks but leaves
    // existing ones in use.
    pages_ -= std::min(pages, pages_);
}

size_t PageBuffers::blocks() const {
    Lock lock(mu_);
    return blocks_.size();
}

uint8_t* PageBuffers::take_slot() {
    if (!with_free_.empty()) {
        const uintptr_t base = with_free_.back();
        Block& block = blocks_.at(base);
        const int slot = __builtin_ctz(block.free);
        block.free &= ~(uint32_t{1} << slot);
        if (block.free == 0) with_free_.pop_back();
        return reinterpret_cast<uint8_t*>(base) + size_t(slot) * kSlotBytes;
    }
    // A new block while the blocks hold fewer slots than the caches may hold pages.
    if (blocks_.size() * kSlots >= pages_) return nullptr;
    // With 100 pages registered, three blocks give 96 slots, so a fourth is taken; its 128 slots
    // then rule out a fifth.
    void* block = LargeBlockPool::process().take(kHugePage);
    if (block == nullptr) return nullptr;
    const auto base = reinterpret_cast<uintptr_t>(block);
    // Slot 0 goes to the caller at once, so its bit starts cleared.
    blocks_[base].free = kAllFree & ~uint32_t{1};
    with_free_.push_back(base);
    return static_cast<uint8_t*>(block);
}

uint8_t* PageBuffers::take(size_t size, bool zeroed) {
    uint8_t* bytes = nullptr;
    if (size == kSlotBytes) {
        Lock lock(mu_);
        bytes = take_slot();
    }
    if (bytes == nullptr) bytes = new uint8_t[size];
    // A reused slot still holds its last page's bytes.
    if (zeroed) std::memset(bytes, 0, size);
    return bytes;
}

void PageBuffers::give(uint8_t* bytes) {
    if (bytes == nullptr) return;
    bool in_block = false;
    void* emptied = nullptr;
    {
        Lock lock(mu_);
        if (auto it = blocks_.find(block_of(bytes)); it != blocks_.end()) {
            in_block = true;
            Block& block = it->second;
            // Only a full block is missing from with_free_, so testing before the bit is set keeps
            // each block listed once.
            if (block.free == 0) with_free_.push_back(it->first);
            block.free |= uint32_t{1} << ((bytes - reinterpret_cast<uint8_t*>(it->first)) / kSlotBytes);
            if (block.free == kAllFree) {
                emptied = reinterpret_cast<void*>(it->first);
                std::erase(with_free_, it->first);
                blocks_.erase(it);
            }
        }
    }
    if (!in_block) delete[] bytes;
    LargeBlockPool::process().give(emptied, kHugePage);
}

}  // namespace orvanel::page
