// The bounded page cache: pages of every database keyed by (database id, page id), evicting
// clean, unheld pages in second-chance order over a first-in first-out ring of keys.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/sharded_map.h"
#include "page/cached_page.h"

namespace orvanel::page {

// The identifier under which one database's pages are cached, shared by reference count.
using DatabaseId = std::shared_ptr<const std::string>;
DatabaseId make_database_id(std::string_view name);

struct PageKey {
    DatabaseId db;
    PageId page;
};

struct PageKeyHash {
    size_t operator()(const PageKey& k) const;
};
struct PageKeyEq {
    bool operator()(const PageKey& a, const PageKey& b) const {
        return a.page == b.page && (a.db == b.db || *a.db == *b.db);
    }
};

// Pages a cache of `page_cache_bytes` holds: one per 64 KiB, 64 at least.
size_t page_cache_capacity(uint64_t page_cache_bytes);

class PageCache {
public:
    // At and above `capacity` pages an insert first tries to evict one page.
    explicit PageCache(size_t capacity);
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    size_t capacity() const { return capacity_; }
    // Entries now in the map (approximate under concurrent change).
    size_t size() const { return map_.size(); }

    // The cached page, pinned, with its referenced flag set; empty on a miss.
    PinnedPage get(const PageKey& key);

    // Runs fn(bytes) on the cached page under its shard's read lock and its own shared lock,
    // with its referenced flag set, when the page is cached, loaded and free of writers at
    // once; false otherwise (then nothing ran). A read this way needs no pin: the page can
    // neither be evicted nor dropped while its shard is read-locked. The page's lock is only
    // tried, never waited for: its loader holds it while taking shard locks.
    template <typename F>
    bool try_read(const PageKey& key, F&& fn) {
        bool done = false;
        map_.visit(key, [&](const std::shared_ptr<CachedPage>& p) {
            if (!p->mutex().try_lock_shared()) return;
            std::shared_lock lock(p->mutex(), std::adopt_lock);
            if (!p->loaded()) return;
            p->set_referenced();
            fn(std::as_const(*p).bytes());
            done = true;
        });
        return done;
    }

    struct Inserted {
        PinnedPage page;  // the page now cached under the key, pinned
        bool inserted;    // false when another page was already there and was kept
    };
    // Inserts only when the key is absent, so that a page someone may already be writing is
    // never replaced; may evict one clean, unreferenced, unheld page first.
    Inserted insert(const PageKey& key, std::shared_ptr<CachedPage> page);

    // Removes the entry; its ring keys are dropped when the probe reaches them.
    std::shared_ptr<CachedPage> remove(const PageKey& key);
    // Removes the entry only while it is `page`.
    void remove_if_same(const PageKey& key, const CachedPage* page);

    // Every entry cached under `db`, in no particular order.
    std::vector<std::pair<PageId, std::shared_ptr<CachedPage>>> entries_of(const DatabaseId& db) const;

    // Keys in the ring, stale ones included (for tests and diagnostics).
    size_t ring_len() const;

private:
    void evict_one();

    using Map = ShardedMap<PageKey, std::shared_ptr<CachedPage>, PageKeyHash, PageKeyEq, 16>;

    size_t capacity_;
    Map map_;
    mutable std::mutex ring_mu_;  // taken before any shard lock of map_
    std::deque<PageKey> ring_;
};

}  // namespace orvanel::page
