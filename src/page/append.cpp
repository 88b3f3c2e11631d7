// Byte-addressed access: append and reserve_span from the per-bucket cursors, and reads and
// writes that walk the pages a span crosses.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/piece_cursor.h"
#include "core/storage_metrics.h"
#include "page/manager.h"

namespace orvanel::page {

namespace {
// The first position past the 48 bits that a Rid has for it.
constexpr uint64_t kPositionLimit = uint64_t{1} << 48;
}

// Splits the bytes at page boundaries. With 4096-byte pages, 200 bytes from position 4000 become
// 96 at offset 4000 of page 0 and 104 at offset 0 of page 1. An error ends the walk and leaves the
// earlier chunks written.
Status PageManager::write_span(uint16_t bucket, uint64_t start, std::span<const uint8_t> bytes) {
    uint64_t done = 0;
    while (done < bytes.size()) {
        const uint64_t p = start + done;
        const uint64_t page_no = p / page_size_;
        const auto offset = static_cast<uint32_t>(p % page_size_);
        const uint64_t chunk = std::min<uint64_t>(bytes.size() - done, page_size_ - offset);
        ORVANEL_TRY(write_chunk(bucket, page_no, offset, bytes.subspan(done, chunk)));
        done += chunk;
    }
    return {};
}

Result<Rid> PageManager::append(uint16_t bucket, std::span<const uint8_t> payload) {
    if (payload.empty()) return fail(EngineError::codec("append: empty payload"));
    BucketSlot& s = slot(bucket);
    // Held across the write, so appends and reservations in one bucket take turns and are not
    // given the same bytes.
    std::lock_guard lock(s.cursor_mu);
    const uint64_t cursor = s.cursor;
    if (cursor >= kPositionLimit) {
        return fail(
            EngineError::codec("append: byte offset " + std::to_string(cursor) + " exceeds 48-bit Rid position"));
    }
    // On failure the cursor stays; chunks already copied stay in their pages.
    ORVANEL_TRY(write_span(bucket, cursor, payload));
    s.cursor = cursor + payload.size();
    return Rid::make(bucket, cursor);
}

Result<ReservedSpan> PageManager::reserve_span(uint16_t bucket, uint64_t len) {
    if (len == 0) return fail(EngineError::codec("reserve_span: len must be > 0"));
    BucketSlot& s = slot(bucket);
    std::lock_guard lock(s.cursor_mu);
    const uint64_t cursor = s.cursor;
    // Subtracting avoids the overflow that cursor + len could have, and the first test keeps the
    // subtraction from wrapping. A span may end exactly at the limit.
    if (cursor > kPositionLimit || len > kPositionLimit - cursor) {
        return fail(EngineError::codec("reserve_span: byte offset " + std::to_string(cursor) + " + " +
                                       std::to_string(len) + " exceeds 48-bit limit"));
    }
    const uint64_t end = cursor + len;
    // end - 1 is the last byte, so a span ending on a page boundary leaves the next page alone.
    // With 4096-byte pages, cursor 4000 and len 8192 give end 12192 and pages 0 to 2: page 1 is
    // covered whole, pages 0 and 2 in part.
    for (uint64_t page_no = cursor / page_size_; page_no <= (end - 1) / page_size_; ++page_no) {
        // A page the span covers whole is cached by its write, with the writer's bytes: it is
        // never zeroed first, nor cached meanwhile.
        const uint64_t first = page_no * page_size_;
        if (first >= cursor && end - first >= page_size_) {
            ORVANEL_TRY(ensure_in_file(bucket, page_no));
        } else {
            ORVANEL_TRY(get_or_allocate(bucket, page_no));
        }
    }
    // Reached only when each page was prepared; after an error the next caller starts from the
    // same cursor.
    s.cursor = end;
    return ReservedSpan{Rid::make(bucket, cursor), len};
}

Status PageManager::write_at(Rid rid, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    return write_span(rid.bucket(), rid.position(), bytes);
}

Status PageManager::write_pieces_at(Rid rid, std::span<const std::span<const uint8_t>> pieces) {
    const uint16_t bucket = rid.bucket();
    const uint64_t start = rid.position();
    uint64_t total = 0;
    for (auto piece : pieces) total += piece.size();
    PieceCursor cursor(pieces);
    std::unique_ptr<uint8_t[]> joined;
    for (uint64_t done = 0; done < total;) {
        const uint64_t p = start + done;
        const uint64_t page_no = p / page_size_;
        const auto offset = static_cast<uint32_t>(p % page_size_);
        const uint64_t chunk = std::min<uint64_t>(total - done, page_size_ - offset);
        // A whole page split over several pieces is joined first, so that it reaches write_chunk
        // in one call with all its bytes. The copied cursor looks ahead without advancing the real
        // one. Pieces of 1000 and 3096 bytes filling a 4096-byte page are joined; a single
        // 4096-byte piece is passed on uncopied.
        if (chunk == page_size_ && PieceCursor(cursor).next(chunk).size() < chunk) {
            // Allocated at first need and reused for later pages; it may start uninitialised
            // because the loop fills the whole page.
            if (!joined) joined = std::make_unique_for_overwrite<uint8_t[]>(page_size_);
            for (uint64_t at = 0; at < chunk;) {
                const auto part = cursor.next(chunk - at);
                std::memcpy(joined.get() + at, part.data(), part.size());
                at += part.size();
            }
            ORVANEL_TRY(write_chunk(bucket, page_no, 0, {joined.get(), page_size_}));
        } else {
            for (uint64_t at = 0; at < chunk;) {
                const auto part = cursor.next(chunk - at);
                ORVANEL_TRY(write_chunk(bucket, page_no, static_cast<uint32_t>(offset + at), part));
                at += part.size();
            }
        }
        done += chunk;
    }
    return {};
}

Status PageManager::read_into(Rid rid, std::span<uint8_t> out) {
    if (out.empty()) return {};
    const uint16_t bucket = rid.bucket();
    const uint64_t start = rid.position();
    uint64_t done = 0;
    // done moves only after a chunk is copied, so the continue below retries the same chunk. On an
    // error, out keeps the chunks read so far.
    while (done < out.size()) {
        const uint64_t p = start + done;
        const PageId id(bucket, p / page_size_);
        const auto offset = static_cast<uint32_t>(p % page_size_);
        const uint64_t chunk = std::min<uint64_t>(out.size() - done, page_size_ - offset);
        auto copy = [&](std::span<const uint8_t> bytes) {
            std::memcpy(out.data() + done, bytes.data() + offset, chunk);
        };
        if (cache_->try_read(lookup_key(id), copy)) {
            storage_metrics::raise(storage_metrics::Counter::CacheHits);
        } else {
            ORVANEL_ASSIGN(PinnedPage page, get_page(id));
            std::shared_lock lock(page->mutex());
            if (!page->loaded()) continue;  // its loader failed; look it up again
            copy(std::as_const(*page).bytes());
        }
        done += chunk;
    }
    return {};
}

Result<std::vector<uint8_t>> PageManager::read_at(Rid rid, uint64_t len) {
    if (len == 0) return std::vector<uint8_t>{};
    // A length that runs past the bucket's end fails on its first missing page before any
    // buffer is made, so a corrupt length cannot ask for a huge allocation.
    ORVANEL_ASSIGN(BucketFile * file, open_bucket(rid.bucket()));
    const uint64_t pages = file->page_count();
    // Works with the last byte, not the end, so a read up to a page boundary does not ask for the
    // next page. With 4096-byte pages, 200 bytes at 4000 end at byte 4199 in page 1, so two pages
    // must exist.
    const bool overflows = len - 1 > std::numeric_limits<uint64_t>::max() - rid.position();
    if (overflows || (rid.position() + (len - 1)) / page_size_ >= pages) {
        // Names the first missing page the read needs. With 3 pages, a read starting in page 1
        // reports page 3, and one starting in page 5 reports page 5.
        return fail(EngineError::page_not_found(PageId(rid.bucket(), std::max(pages, rid.position() / page_size_))));
    }
    std::vector<uint8_t> out(len);
    ORVANEL_TRY(read_into(rid, out));
    return out;
}

}  // namespace orvanel::page
