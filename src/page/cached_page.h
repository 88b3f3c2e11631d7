// One cached 64 KiB page: its bytes under a reader-writer lock, and the flags the cache and
// the page manager share. PinnedPage is a counted hold that keeps it from being evicted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>

#include "core/ids.h"
#include "page/page_buffers.h"

namespace orvanel::page {

class CachedPage {
public:
    // A page of `size` bytes, zeroed unless `zeroed` is false (the caller fills it at once).
    CachedPage(PageId id, uint64_t epoch, uint32_t size, bool zeroed = true)
        : id_(id), epoch_(epoch), size_(size), bytes_(PageBuffers::process().take(size, zeroed)) {}

    CachedPage(const CachedPage&) = delete;
    CachedPage& operator=(const CachedPage&) = delete;

    PageId id() const { return id_; }
    // The bucket file's epoch when the page was read or allocated.
    uint64_t epoch() const { return epoch_; }
    uint32_t size() const { return size_; }

    // The bytes: read under a shared lock of mutex(), change under an exclusive one.
    std::span<uint8_t> bytes() { return {bytes_.get(), size_}; }
    std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }
    std::shared_mutex& mutex() const { return mu_; }

    // Dirty: newer than the bucket file's copy. Set by writers under the exclusive lock,
    // cleared by flush under the shared lock; exchange tells whether the state changed.
    bool dirty() const { return dirty_.load(std::memory_order_acquire); }
    bool exchange_dirty(bool v) { return dirty_.exchange(v, std::memory_order_acq_rel); }

    // Referenced: set on every cache hit, cleared by the eviction probe (second chance).
    bool referenced() const { return referenced_.load(std::memory_order_relaxed); }
    void set_referenced() { referenced_.store(true, std::memory_order_relaxed); }
    bool clear_referenced() { return referenced_.exchange(false, std::memory_order_relaxed); }

    // Holders: pins currently out. A held page is never evicted, so no change can land in a
    // copy the cache has already dropped.
    uint32_t holders() const { return holders_.load(std::memory_order_acquire); }

    // False when loading the page from its file failed: holders that raced the loader
    // must look the page up again. Read under the page's lock.
    bool loaded() const { return loaded_; }
    void set_loaded(bool v) { loaded_ = v; }

private:
    friend class PinnedPage;

    struct GiveBack {
        void operator()(uint8_t* bytes) const { PageBuffers::process().give(bytes); }
    };

    PageId id_;
    uint64_t epoch_;
    uint32_t size_;
    std::unique_ptr<uint8_t[], GiveBack> bytes_;
    mutable std::shared_mutex mu_;
    std::atomic<bool> dirty_{false};
    std::atomic<bool> referenced_{true};
    std::atomic<uint32_t> holders_{0};
    bool loaded_ = true;
};

// A counted hold on a cached page. Made by the cache under its shard lock so that the
// eviction probe, which checks the count under the same lock, never drops a held page.
class PinnedPage {
public:
    PinnedPage() = default;
    explicit PinnedPage(std::shared_ptr<CachedPage> page) : page_(std::move(page)) {
        if (page_) page_->holders_.fetch_add(1, std::memory_order_acq_rel);
    }
    PinnedPage(PinnedPage&& o) noexcept : page_(std::move(o.page_)) {}
    PinnedPage& operator=(PinnedPage&& o) noexcept {
        if (this != &o) {
            release();
            page_ = std::move(o.page_);
        }
        return *this;
    }
    PinnedPage(const PinnedPage&) = delete;
    PinnedPage& operator=(const PinnedPage&) = delete;
    ~PinnedPage() { release(); }

    explicit operator bool() const { return page_ != nullptr; }
    CachedPage* operator->() const { return page_.get(); }
    CachedPage& operator*() const { return *page_; }
    const std::shared_ptr<CachedPage>& shared() const { return page_; }

    void release() {
        if (page_) {
            page_->holders_.fetch_sub(1, std::memory_order_acq_rel);
            page_.reset();
        }
    }

private:
    std::shared_ptr<CachedPage> page_;
};

}  // namespace orvanel::page
