// Bucket files: open, page reads through the mapping and writes into the file, growth and flush.
#include "page/bucket.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/check.h"
#include "core/data_folder_names.h"
#include "core/log.h"
#include "core/storage_metrics.h"

namespace orvanel::page {
namespace {
constexpr std::string_view kPageLogTarget = "orvanel::page";
}  // namespace

std::string bucket_file_name(uint16_t file_id, uint32_t page_size) {
    return std::string(data_folder::kBucketFilePrefix) + std::to_string(file_id) + "." + std::to_string(page_size) +
           std::string(data_folder::kBucketFileSuffix);
}

Result<std::unique_ptr<BucketFile>> BucketFile::open(const fs::Path& path, uint16_t file_id, uint32_t page_size) {
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path, fs::OpenMode::Create));
    ORVANEL_ASSIGN(uint64_t length, file.size());
    if (const uint64_t partial = length % page_size; partial != 0) {
        // A file cut off a page boundary is the store's own damage (a torn growth, a cut copy):
        // its last page is completed with zeros, which every owner reads as where its records
        // end, so the bytes it holds stay readable and later writes are not refused.
        const uint64_t whole = length - partial + page_size;
        ORVANEL_TRY(file.allocate(length, whole - length));
        log::warn(kPageLogTarget, "bucket length not aligned to page size; last page completed with zeros",
                  {{"path", path}, {"length", length}, {"page_size", uint64_t{page_size}}});
        length = whole;
    }
    std::unique_ptr<BucketFile> b(new BucketFile(path, std::move(file), file_id, page_size));
    if (length > 0) {
        ORVANEL_ASSIGN(b->mapping_, fs::Mapping::map(b->file_, length, true));
        b->page_count_ = length / page_size;
    }
    return b;
}

uint64_t BucketFile::page_count() const {
    std::shared_lock lock(mu_);
    return page_count_;
}

uint64_t BucketFile::epoch() const {
    std::shared_lock lock(mu_);
    return epoch_;
}

uint64_t BucketFile::length() const {
    std::shared_lock lock(mu_);
    if (page_count_ > std::numeric_limits<uint64_t>::max() / page_size_) return std::numeric_limits<uint64_t>::max();
    return page_count_ * page_size_;
}

Status BucketFile::read_page(uint64_t page_no, std::span<uint8_t> out) const {
    ORVANEL_CHECK(out.size() == page_size_, "page buffer size differs from the page size");
    std::shared_lock lock(mu_);
    if (page_no >= page_count_ || !mapping_.data()) return fail(EngineError::page_not_found(PageId(file_id_, page_no)));
    std::memcpy(out.data(), mapping_.data() + page_no * page_size_, page_size_);
    return {};
}

Status BucketFile::grow_locked(uint64_t page_no) {
    ORVANEL_CHECK(page_no <= kPositionMask, "page number exceeds 48 bits");
    const uint64_t old_len = page_count_ * page_size_;
    const uint64_t new_len = (page_no + 1) * page_size_;
    // Real blocks, never a sparse hole: a full disk fails here instead of faulting a store
    // into the mapping later.
    if (auto st = file_.allocate(old_len, new_len - old_len); !st) {
        // A partial reservation may have moved the end off a page boundary; put it back so
        // that the file still opens.
        (void)file_.truncate(old_len);
        return st;
    }
    ORVANEL_ASSIGN(fs::Mapping grown, fs::Mapping::map(file_, new_len, true));
    mapping_ = std::move(grown);
    // The new pages are in the file from here on (zeroed); their contents are counted again
    // when they are written back.
    storage_metrics::raise(storage_metrics::Counter::PagesWritten, page_no + 1 - page_count_);
    page_count_ = page_no + 1;
    ++epoch_;
    return {};
}

Status BucketFile::write_page(uint64_t page_no, std::span<const uint8_t> bytes) {
    ORVANEL_CHECK(bytes.size() == page_size_, "page write size differs from the page size");
    std::unique_lock lock(mu_);
    if (page_no >= page_count_) ORVANEL_TRY(grow_locked(page_no));
    // Written into the file, not the mapping, which reads see all the same: a store into the
    // mapping faults each of the page's 4 KiB pages in again once the last sync wrote them back.
    return file_.write_all_at(bytes, page_no * page_size_);
}

Result<uint64_t> BucketFile::ensure_page(uint64_t page_no) {
    std::unique_lock lock(mu_);
    if (page_no >= page_count_) ORVANEL_TRY(grow_locked(page_no));
    return epoch_;
}

Status BucketFile::replace_with(const fs::Path& replacement) {
    std::unique_lock lock(mu_);
    ORVANEL_ASSIGN(fs::File file, fs::File::open(replacement, fs::OpenMode::Create));
    ORVANEL_ASSIGN(uint64_t length, file.size());
    if (length % page_size_ != 0) {
        return fail(EngineError::codec("bucket " + replacement.string() + " length " + std::to_string(length) +
                                       " not aligned to page size " + std::to_string(page_size_)));
    }
    fs::Mapping mapping;
    if (length > 0) {
        ORVANEL_ASSIGN(mapping, fs::Mapping::map(file, length, true));
    }
    ORVANEL_TRY(fs::rename_path(replacement, path_));
    // The rename is what a restart sees; its failure to reach the disk leaves the old file,
    // which the owner's manifest must tolerate (it is written after this).
    (void)fs::sync_dir(path_.parent_path().empty() ? fs::Path(".") : path_.parent_path());
    mapping_ = std::move(mapping);
    file_ = std::move(file);
    page_count_ = length / page_size_;
    ++epoch_;
    // Written outside the cache by the bucket's owner, every page is new to the bucket.
    storage_metrics::raise(storage_metrics::Counter::PagesWritten, page_count_);
    return {};
}

Status BucketFile::flush() {
    std::shared_lock lock(mu_);
    if (!mapping_.data()) return {};
    auto st = mapping_.flush(0, mapping_.length());
    if (st) st = file_.sync();
    if (st) return {};
    const EngineError& e = st.error();
    const std::string& detail = e.kind() == EngineError::Kind::FsyncFailed ? e.detail() : e.io_error().text;
    if (e.kind() == EngineError::Kind::DiskFull || detail.find("No space left on device") != std::string::npos ||
        detail.find("os error 28)") != std::string::npos || detail.find("disk is full") != std::string::npos ||
        (e.kind() == EngineError::Kind::Io && e.io_error().code == ENOSPC))
        return fail(EngineError::disk_full(path_.string()));
    if (e.kind() == EngineError::Kind::FsyncFailed) return st;
    return fail(EngineError::fsync_failed(path_.string(), e.display()));
}

}  // namespace orvanel::page
