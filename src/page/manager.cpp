// PageManager: bucket opening, the page path through the cache, allocation and flush.
#include "page/manager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/check.h"
#include "core/storage_metrics.h"

namespace orvanel::page {

PageManager::PageManager(fs::Path folder, DatabaseId db, std::shared_ptr<PageCache> cache, size_t dirty_slots)
    : folder_(std::move(folder)), db_(std::move(db)), cache_(std::move(cache)), dirty_(dirty_slots) {}

std::shared_ptr<PageManager> PageManager::with_own_cache(fs::Path folder, DatabaseId db, size_t cache_pages) {
    return std::make_shared<PageManager>(std::move(folder), std::move(db), std::make_shared<PageCache>(cache_pages),
                                         cache_pages);
}

PageManager::BucketSlot& PageManager::slot(uint16_t bucket) {
    // Slots are never removed while the manager lives, so the reference stays valid.
    return *slots_.get_or_insert(bucket, [] { return std::make_shared<BucketSlot>(); });
}

namespace {
void raise_to(std::atomic<uint64_t>& v, uint64_t at_least) {
    uint64_t cur = v.load(std::memory_order_relaxed);
    while (cur < at_least && !v.compare_exchange_weak(cur, at_least, std::memory_order_relaxed)) {
    }
}
}  // namespace

Result<BucketFile*> PageManager::open_bucket(uint16_t bucket) {
    BucketSlot& s = slot(bucket);
    if (BucketFile* f = s.ready.load(std::memory_order_acquire)) return f;
    std::lock_guard lock(s.open_mu);
    if (s.file) return s.file.get();
    ORVANEL_ASSIGN(s.file, BucketFile::open(folder_ / bucket_file_name(bucket, page_size_), bucket, page_size_));
    raise_to(s.next_page, s.file->page_count());
    s.ready.store(s.file.get(), std::memory_order_release);
    return s.file.get();
}

Result<PinnedPage> PageManager::get_page(PageId id) {
    // A hit needs no bucket file: the page's bucket was opened when the page was first read
    // or allocated. Only a miss pays for finding the file.
    if (PinnedPage hit = cache_->get(lookup_key(id))) {
        storage_metrics::raise(storage_metrics::Counter::CacheHits);
        return hit;
    }
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(id.file_id()));
    // Every cached page is in its file too (allocation grows the file first), so a page
    // past the end is missing for certain and the cache is left alone.
    if (id.page_no() >= file->page_count()) return fail(EngineError::page_not_found(id));
    auto fresh = std::make_shared<CachedPage>(id, file->epoch(), page_size_, /*zeroed=*/false);
    // Publish the page before reading it, locked, so that a thread missing the same page
    // meanwhile waits for these bytes instead of reading a copy of its own that could
    // replace changes made to this one.
    std::unique_lock lock(fresh->mutex());
    auto ins = cache_->insert(key(id), fresh);
    if (!ins.inserted) {
        storage_metrics::raise(storage_metrics::Counter::CacheHits);  // another miss is loading it
        return std::move(ins.page);
    }
    storage_metrics::raise(storage_metrics::Counter::CacheMisses);
    if (auto st = file->read_page(id.page_no(), fresh->bytes()); !st) {
        fresh->set_loaded(false);
        cache_->remove_if_same(key(id), fresh.get());
        return fail(st.error());
    }
    storage_metrics::raise(storage_metrics::Counter::PagesRead);
    return std::move(ins.page);
}

Result<PageId> PageManager::allocate_page(uint16_t bucket, uint32_t page_size) {
    if (page_size != page_size_) {
        return fail(EngineError::codec("page_size mismatch: manager expects " + std::to_string(page_size_) + ", got " +
                                       std::to_string(page_size)));
    }
    return allocate_page_through(bucket, 0);
}

Result<PageId> PageManager::allocate_page_through(uint16_t bucket, uint64_t at_least, bool cached) {
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(bucket));
    BucketSlot& s = slot(bucket);
    // The number is ours even if growing fails below; it is not handed out again.
    uint64_t cur = s.next_page.load(std::memory_order_relaxed);
    uint64_t page_no;
    do {
        page_no = std::max(cur, at_least);
    } while (!s.next_page.compare_exchange_weak(cur, page_no + 1, std::memory_order_relaxed));
    ORVANEL_CHECK(page_no <= kPositionMask, "page number exceeds 48 bits");
    // Growth leaves zeros from the old end up to and including the page. A page that some
    // other growth has already made keeps its bytes: they may be newer than zeros.
    ORVANEL_ASSIGN(uint64_t epoch, file->ensure_page(page_no));
    PageId id(bucket, page_no);
    if (cached) cache_->insert(key(id), std::make_shared<CachedPage>(id, epoch, page_size_));
    return id;
}

Status PageManager::ensure_in_file(uint16_t bucket, uint64_t page_no) {
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(bucket));
    if (page_no < file->page_count()) return {};
    ORVANEL_TRY(allocate_page_through(bucket, page_no, /*cached=*/false));
    if (page_no >= file->page_count()) return fail(EngineError::page_not_found(PageId(bucket, page_no)));
    return {};
}

Result<PinnedPage> PageManager::get_or_allocate(uint16_t bucket, uint64_t page_no) {
    PageId id(bucket, page_no);
    auto page = get_page(id);
    if (page || page.error().kind() != EngineError::Kind::PageNotFound) return page;
    ORVANEL_TRY(allocate_page_through(bucket, page_no));
    return get_page(id);
}

// Made with the bytes it is to hold, the page is never zeroed or read from its file first: no one
// sees it before they are in. Where the page is cached (or not in its file) it is written in place.
Result<bool> PageManager::cache_whole(uint16_t bucket, uint64_t page_no, std::span<const uint8_t> bytes) {
    const PageId id(bucket, page_no);
    if (cache_->get(lookup_key(id))) return false;
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(bucket));
    if (page_no >= file->page_count()) return false;
    auto fresh = std::make_shared<CachedPage>(id, file->epoch(), page_size_, /*zeroed=*/false);
    std::memcpy(fresh->bytes().data(), bytes.data(), bytes.size());
    fresh->exchange_dirty(true);
    dirty_pages_.fetch_add(1, std::memory_order_relaxed);
    if (!cache_->insert(key(id), fresh).inserted) {
        dirty_pages_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    if (!dirty_.push(id)) unqueued_.store(true, std::memory_order_release);
    return true;
}

Status PageManager::write_chunk(uint16_t bucket, uint64_t page_no, uint32_t offset, std::span<const uint8_t> chunk) {
    if (offset == 0 && chunk.size() == page_size_) {
        ORVANEL_ASSIGN(bool cached, cache_whole(bucket, page_no, chunk));
        if (cached) return {};
    }
    for (;;) {
        ORVANEL_ASSIGN(PinnedPage page, get_or_allocate(bucket, page_no));
        {
            std::unique_lock lock(page->mutex());
            if (!page->loaded()) continue;  // its loader failed; look it up again
            std::memcpy(page->bytes().data() + offset, chunk.data(), chunk.size());
            if (!page->exchange_dirty(true)) dirty_pages_.fetch_add(1, std::memory_order_relaxed);
        }
        // A full queue drops the id; the page stays dirty and flush's sweep writes it.
        if (!dirty_.push(page->id())) unqueued_.store(true, std::memory_order_release);
        return {};
    }
}

Status PageManager::write_back(BucketFile& file, CachedPage& page) {
    std::shared_lock lock(page.mutex());
    if (!page.loaded() || !page.dirty()) return {};
    ORVANEL_TRY(file.write_page(page.id().page_no(), page.bytes()));
    storage_metrics::raise(storage_metrics::Counter::PagesWritten);
    // Under the shared lock no writer can change the bytes between the copy and this.
    if (page.exchange_dirty(false)) dirty_pages_.fetch_sub(1, std::memory_order_relaxed);
    return {};
}

Status PageManager::flush_page(PageId id) {
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(id.file_id()));
    PinnedPage page = cache_->get(lookup_key(id));
    if (!page) return {};
    return write_back(*file, *page);
}

Status PageManager::flush() {
    // Queued pages first, then, if some dirty page may be out of the queue, a sweep of the cache
    // (its every page: a cost that grows with the cache, not with what was written).
    const bool sweep = unqueued_.exchange(false, std::memory_order_acq_rel);
    Status written = [&]() -> Status {
        while (auto id = dirty_.pop()) ORVANEL_TRY(flush_page(*id));
        if (!sweep) return {};
        for (auto& [id, page] : cache_->entries_of(db_)) {
            if (!page->dirty()) continue;
            ORVANEL_ASSIGN(BucketFile * file, open_bucket(id.file_id()));
            ORVANEL_TRY(write_back(*file, *page));
        }
        return {};
    }();
    // Pages taken off the queue and not written stay dirty: the next flush sweeps for them.
    if (!written) {
        unqueued_.store(true, std::memory_order_release);
        return written;
    }
    // One sync per open bucket covers every page written above.
    std::vector<BucketFile*> files;
    slots_.for_each([&](uint16_t, const std::shared_ptr<BucketSlot>& s) {
        if (BucketFile* f = s->ready.load(std::memory_order_acquire)) files.push_back(f);
    });
    for (BucketFile* f : files) ORVANEL_TRY(f->flush());
    return {};
}

Status PageManager::flush_bucket(uint16_t bucket) {
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(bucket));
    // Pages queued for the whole-database flush stay queued: it finds them clean.
    for (auto& [id, page] : cache_->entries_of(db_)) {
        if (id.file_id() == bucket && page->dirty()) ORVANEL_TRY(write_back(*file, *page));
    }
    return file->flush();
}

void PageManager::bump_append_cursor(uint16_t bucket, uint64_t end) {
    BucketSlot& s = slot(bucket);
    std::lock_guard lock(s.cursor_mu);
    s.cursor = std::max(s.cursor, end);
}

uint64_t PageManager::append_cursor(uint16_t bucket) {
    BucketSlot& s = slot(bucket);
    std::lock_guard lock(s.cursor_mu);
    return s.cursor;
}

fs::Path PageManager::bucket_path(uint16_t bucket) const {
    return folder_ / bucket_file_name(bucket, page_size_);
}

Status PageManager::replace_bucket(uint16_t bucket, const fs::Path& replacement, uint64_t cursor) {
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(bucket));
    BucketSlot& s = slot(bucket);
    std::lock_guard cursor_lock(s.cursor_mu);
    // Written back into the old file (kept should the replacement fail) and then dropped: a
    // flush that holds one of these pages meanwhile finds it clean and writes nothing into the
    // new file.
    for (auto& [id, page] : cache_->entries_of(db_)) {
        if (id.file_id() != bucket) continue;
        ORVANEL_TRY(write_back(*file, *page));
        cache_->remove_if_same(key(id), page.get());
    }
    ORVANEL_TRY(file->replace_with(replacement));
    s.next_page.store(file->page_count(), std::memory_order_relaxed);
    s.cursor = cursor;
    return {};
}

uint64_t PageManager::bucket_len(uint16_t bucket) {
    auto file = open_bucket(bucket);
    return file ? (*file)->length() : 0;
}

}  // namespace orvanel::page
