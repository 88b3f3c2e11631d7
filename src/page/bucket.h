// One bucket file: a flat array of fixed-size pages, memory-mapped whole, that only grows.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "core/error.h"
#include "core/file.h"

namespace orvanel::page {

inline constexpr uint32_t kPageSize = 65536;

// "data.{file_id}.{page_size}.v1.bucket"
std::string bucket_file_name(uint16_t file_id, uint32_t page_size);

class BucketFile {
public:
    // Opens (creating when missing, never truncating) and maps the file. A length that is
    // not a whole number of pages is raised to the next one with zeros (WARN "bucket length
    // not aligned to page size; last page completed with zeros"): the bytes held stay.
    static Result<std::unique_ptr<BucketFile>> open(const fs::Path& path, uint16_t file_id, uint32_t page_size);

    BucketFile(const BucketFile&) = delete;
    BucketFile& operator=(const BucketFile&) = delete;

    const fs::Path& path() const { return path_; }
    uint16_t file_id() const { return file_id_; }
    uint32_t page_size() const { return page_size_; }
    uint64_t page_count() const;
    // 1 at open, raised by one each time the file grows.
    uint64_t epoch() const;
    // page_count × page size, saturating.
    uint64_t length() const;

    // Copies page `page_no` into `out` (exactly one page); PageNotFound past the end.
    Status read_page(uint64_t page_no, std::span<uint8_t> out) const;
    // Writes one page, growing the file first when the page lies past its end (the pages
    // between read as zeros). Growth reserves real blocks: a full disk is DiskFull here.
    Status write_page(uint64_t page_no, std::span<const uint8_t> bytes);
    // Makes sure page `page_no` exists, growing the file with zero pages when it does not;
    // an existing page keeps its bytes. Returns the epoch after the call.
    Result<uint64_t> ensure_page(uint64_t page_no);
    // Writes the mapping back and syncs the file (with the pages written into it).
    Status flush();
    // Puts `replacement` (a finished, synced file of whole pages) in this file's place by a
    // rename, and maps it; the bytes held until then are dropped. On a failure before the
    // rename nothing changes.
    Status replace_with(const fs::Path& replacement);

private:
    BucketFile(fs::Path path, fs::File file, uint16_t file_id, uint32_t page_size)
        : path_(std::move(path)), file_(std::move(file)), file_id_(file_id), page_size_(page_size) {}

    Status grow_locked(uint64_t page_no);

    fs::Path path_;
    fs::File file_;
    uint16_t file_id_;
    uint32_t page_size_;
    mutable std::shared_mutex mu_;  // over mapping_, page_count_, epoch_
    fs::Mapping mapping_;
    uint64_t page_count_ = 0;
    uint64_t epoch_ = 1;
};

}  // namespace orvanel::page
