// PageManager: one database's page layer over its paged-records folder. Byte-addressed reads
// and writes across page boundaries, appends from per-bucket cursors, and the flush that
// writes dirty cached pages back to their bucket files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/ids.h"
#include "core/sharded_map.h"
#include "page/bucket.h"
#include "page/cached_page.h"
#include "page/dirty_queue.h"
#include "page/page_cache.h"

namespace orvanel::page {

// A span handed out by reserve_span: its first byte and its length.
struct ReservedSpan {
    Rid rid;
    uint64_t len;
};

class PageManager {
public:
    // `folder` must exist. The dirty queue gets `dirty_slots` slots (the cache's capacity).
    PageManager(fs::Path folder, DatabaseId db, std::shared_ptr<PageCache> cache, size_t dirty_slots);
    // A manager with a cache of its own, both sized to `cache_pages`.
    static std::shared_ptr<PageManager> with_own_cache(fs::Path folder, DatabaseId db, size_t cache_pages);

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    // Copies `payload` at the bucket's append cursor and moves the cursor past it.
    Result<Rid> append(uint16_t bucket, std::span<const uint8_t> payload);
    // Hands out `len` bytes at the bucket's cursor, making sure their pages exist; the
    // caller fills them with write_at.
    Result<ReservedSpan> reserve_span(uint16_t bucket, uint64_t len);

    Result<std::vector<uint8_t>> read_at(Rid rid, uint64_t len);
    // read_at into a caller's buffer of the wanted length.
    Status read_into(Rid rid, std::span<uint8_t> out);
    // Writes through the cache, allocating missing pages; the cursor is not touched.
    Status write_at(Rid rid, std::span<const uint8_t> bytes);
    // write_at of the pieces laid one after another, from where they lie: only a whole page
    // that two pieces share is joined first, so that it is cached whole like any other.
    Status write_pieces_at(Rid rid, std::span<const std::span<const uint8_t>> pieces);

    // cursor = max(cursor, end): how an owner whose bucket holds data resumes it.
    void bump_append_cursor(uint16_t bucket, uint64_t end);
    // The position the next append or reserve_span on the bucket hands out.
    uint64_t append_cursor(uint16_t bucket);
    // Length of the bucket file in bytes (allocated pages count at once); 0 when it cannot be opened.
    uint64_t bucket_len(uint16_t bucket);

    // The path of the bucket's file.
    fs::Path bucket_path(uint16_t bucket) const;
    // Puts `replacement` (a synced file of whole pages) in the place of the bucket's file, for
    // an owner that rewrites its bucket whole: the bucket's cached pages are dropped unwritten
    // (a flush running meanwhile finds them clean) and the append cursor becomes `cursor`. The
    // owner keeps every other reader and writer of the bucket out until it returns.
    Status replace_bucket(uint16_t bucket, const fs::Path& replacement, uint64_t cursor);

    // A fresh zero page at the end of the bucket.
    Result<PageId> allocate_page(uint16_t bucket, uint32_t page_size);

    // Writes every dirty page of this database back and syncs the bucket files. May run
    // while other threads read and write; a change made meanwhile stays for the next flush.
    Status flush();
    // flush for one bucket's pages and file alone: what an owner that promises its bucket's
    // bytes durable (before it records their end elsewhere) waits for.
    Status flush_bucket(uint16_t bucket);

    // Pages of this manager changed since they were last written back. The owner uses it
    // to decide when to checkpoint: dirty pages are never evicted, so beyond the cache's
    // capacity the cache can only grow.
    size_t dirty_pages() const { return dirty_pages_.load(std::memory_order_relaxed); }
    bool dirty_pages_at_capacity() const { return dirty_pages() >= cache_->capacity(); }

    uint32_t page_size() const { return page_size_; }
    const fs::Path& folder() const { return folder_; }
    const DatabaseId& database_id() const { return db_; }
    PageCache& cache() { return *cache_; }

private:
    struct BucketSlot {
        std::mutex open_mu;
        std::unique_ptr<BucketFile> file;         // set once, under open_mu
        std::atomic<BucketFile*> ready{nullptr};  // fast path to file
        std::atomic<uint64_t> next_page{0};       // next page number to allocate
        std::mutex cursor_mu;                     // held across a whole append / reserve_span
        uint64_t cursor = 0;
    };

    BucketSlot& slot(uint16_t bucket);
    Result<BucketFile*> open_bucket(uint16_t bucket);
    // The page, from the cache or its file, pinned. PageNotFound when the file lacks it.
    Result<PinnedPage> get_page(PageId id);
    // Takes the next page number of the bucket, or `at_least` when that is larger, makes sure
    // the file holds it and, if `cached`, caches it as a clean zero page (unless a page is cached
    // already).
    Result<PageId> allocate_page_through(uint16_t bucket, uint64_t at_least, bool cached = true);
    // Makes sure the bucket's file holds the page, caching nothing.
    Status ensure_in_file(uint16_t bucket, uint64_t page_no);
    // Caches a page that is not cached yet with `bytes` (a whole page of them), dirty and
    // queued for flush; false, with nothing done, when it is cached already or not in its file.
    Result<bool> cache_whole(uint16_t bucket, uint64_t page_no, std::span<const uint8_t> bytes);
    // The page, allocating it (and any missing page before it) when the file lacks it.
    Result<PinnedPage> get_or_allocate(uint16_t bucket, uint64_t page_no);
    // Copies `chunk` into the page at `offset` under its exclusive lock, marks it dirty and
    // queues it for flush.
    Status write_chunk(uint16_t bucket, uint64_t page_no, uint32_t offset, std::span<const uint8_t> chunk);
    Status write_span(uint16_t bucket, uint64_t start, std::span<const uint8_t> bytes);
    Status flush_page(PageId id);
    Status write_back(BucketFile& file, CachedPage& page);
    PageKey key(PageId id) const { return PageKey{db_, id}; }
    // A key for look-ups only, never to be stored: it points at db_ without owning it, so
    // that a read does not count the identifier's references up and down.
    PageKey lookup_key(PageId id) const { return PageKey{DatabaseId(DatabaseId(), db_.get()), id}; }

    fs::Path folder_;
    DatabaseId db_;
    std::shared_ptr<PageCache> cache_;
    DirtyPageQueue dirty_;
    // Some dirty page may be out of the queue (its push dropped, or a flush that took it failed):
    // only then does a flush look through the whole cache for them.
    std::atomic<bool> unqueued_{false};
    std::atomic<size_t> dirty_pages_{0};
    ShardedMap<uint16_t, std::shared_ptr<BucketSlot>> slots_;
    uint32_t page_size_ = kPageSize;
};

}  // namespace orvanel::page
