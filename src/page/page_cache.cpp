// Second-chance page cache.
#include "page/page_cache.h"

#include <absl/hash/hash.h>

#include <algorithm>

#include "core/storage_metrics.h"

namespace orvanel::page {

DatabaseId make_database_id(std::string_view name) {
    return std::make_shared<const std::string>(name);
}

// Hashes the identifier's text, not its pointer, because PageKeyEq treats separately made
// identifiers with equal text as the same.
size_t PageKeyHash::operator()(const PageKey& k) const {
    return absl::HashOf(*k.db, k.page.raw());
}

// 16 MiB gives 256 pages; 1 MiB would give 16 and is raised to 64.
size_t page_cache_capacity(uint64_t page_cache_bytes) {
    return static_cast<size_t>(std::max<uint64_t>(64, page_cache_bytes / 65536));
}

// Its pages' bytes may take as many huge-page slots as it may hold pages.
PageCache::PageCache(size_t capacity) : capacity_(capacity), map_(capacity) {
    PageBuffers::process().add_pages(capacity);
}

PageCache::~PageCache() {
    PageBuffers::process().remove_pages(capacity_);
}

PinnedPage PageCache::get(const PageKey& key) {
    PinnedPage out;
    map_.visit(key, [&](const std::shared_ptr<CachedPage>& p) {
        p->set_referenced();
        // Pinned inside the visit, so eviction cannot slip in between finding the page and holding
        // it.
        out = PinnedPage(p);
    });
    return out;
}

PageCache::Inserted PageCache::insert(const PageKey& key, std::shared_ptr<CachedPage> page) {
    // Looked up first so that a page already cached costs no eviction; insert_if_absent still
    // settles a race with another insert.
    if (PinnedPage existing = get(key)) return {std::move(existing), false};
    if (map_.size() >= capacity_) evict_one();
    PinnedPage pinned;
    auto [kept, inserted] = map_.insert_if_absent(
        key, std::move(page), [&](const std::shared_ptr<CachedPage>& p) { pinned = PinnedPage(p); });
    // The key joins the ring only after the map call has returned, which respects the order of
    // ring lock before shard lock.
    if (inserted) {
        std::lock_guard lock(ring_mu_);
        ring_.push_back(key);
    } else {
        kept->set_referenced();
    }
    return {std::move(pinned), inserted};
}

void PageCache::evict_one() {
    std::shared_ptr<CachedPage> victim;  // freed after the ring lock is released
    std::lock_guard lock(ring_mu_);
    // Two rounds let the first clear referenced flags and the second evict. Ten keys allow 21
    // probes, a thousand only 256, so an insert may find no victim and the cache then grows past
    // its capacity.
    const size_t budget = std::min<size_t>(std::max<size_t>(2 * ring_.size(), 1), 255);
    for (size_t probes = 0; probes <= budget && !ring_.empty() && !victim; ++probes) {
        PageKey key = std::move(ring_.front());
        ring_.pop_front();
        bool keep = false;
        auto removed = map_.erase_if(key, [&](const std::shared_ptr<CachedPage>& p) {
            // A page someone holds may be about to turn dirty: passing over it keeps a
            // change from landing in a copy that is no longer cached.
            if (p->clear_referenced() || p->dirty() || p->holders() > 0) {
                keep = true;
                return false;
            }
            return true;
        });
        if (removed) {
            victim = std::move(*removed);
            storage_metrics::raise(storage_metrics::Counter::CacheEvictions);
        } else if (keep)
            ring_.push_back(std::move(key));
        // otherwise the key was stale: dropped
    }
}

// Dirty or pinned pages are removed too, without being written. If the key is inserted again
// before its old ring entry is probed, the ring holds it twice.
std::shared_ptr<CachedPage> PageCache::remove(const PageKey& key) {
    auto removed = map_.erase(key);
    return removed ? std::move(*removed) : nullptr;
}

void PageCache::remove_if_same(const PageKey& key, const CachedPage* page) {
    // Comparing within the erase spares a different page cached under the key meanwhile.
    map_.erase_if(key, [&](const std::shared_ptr<CachedPage>& p) { return p.get() == page; });
}

std::vector<std::pair<PageId, std::shared_ptr<CachedPage>>> PageCache::entries_of(const DatabaseId& db) const {
    std::vector<std::pair<PageId, std::shared_ptr<CachedPage>>> out;
    map_.for_each([&](const PageKey& k, const std::shared_ptr<CachedPage>& p) {
        // The copied pointers keep the pages alive for the caller even if they leave the cache.
        if (k.db == db || *k.db == *db) out.emplace_back(k.page, p);
    });
    return out;
}

size_t PageCache::ring_len() const {
    std::lock_guard lock(ring_mu_);
    return ring_.size();
}

}  // namespace orvanel::page
