// Rules every persisted index file shares: names, capped readers, magic and checksum texts,
// and replacement through a ".tmp" sibling with one writer per file at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"

namespace orvanel::index {

inline constexpr std::string_view kRidUuidManifestFile = "rid_uuid.manifest";
inline constexpr std::string_view kEdgeAdjManifestFile = "edge_adj.manifest";
inline constexpr std::string_view kCountSnapshotFile = "count_store.snapshot";
inline constexpr std::string_view kPropertyManifestFile = "property_idx.manifest";
inline constexpr std::string_view kPropertySnapshotFile = "property_idx.snapshot";

inline constexpr uint64_t kCountSnapshotCap = 4096;
inline constexpr uint64_t kPropertySnapshotCap = 1073741824;

// Log buckets of the database's page manager.
inline constexpr uint16_t kHnswNodeLogBucket = 9001;
inline constexpr uint16_t kRidUuidLogBucket = 9002;
inline constexpr uint16_t kEdgeAdjLogBucket = 9201;
// Fixed for the life of a data folder: the property log of every database lives here.
inline constexpr uint16_t kPropertyLogBucket = 9101;

// A four-character magic as the little-endian u32 whose bytes on disk read as `text`.
constexpr uint32_t magic_of(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

// Eight lowercase hex digits, zero-padded, no prefix: how texts quote magics and checksums.
std::string hex8(uint32_t value);

// Opens the file, takes its length from the open handle and refuses one above `cap` with
// Codec "snapshot file too large: {length} bytes (cap {cap})"; else the whole file.
Result<std::vector<uint8_t>> read_count_snapshot_file(const fs::Path& path, uint64_t cap);
// Refuses a file above `cap` with Codec "file {path} too large: {length} bytes > cap {cap}"
// before reading any of it; else the whole file.
Result<std::vector<uint8_t>> read_capped_file(const fs::Path& path, uint64_t cap);
// The whole file, no cap (the manifests: their decoders check the length).
Result<std::vector<uint8_t>> read_whole_file(const fs::Path& path);

// "name.tmp" beside `path`.
fs::Path tmp_sibling(const fs::Path& path);

// Replaces `path` with `bytes`: creates the folder and its parents, writes "<name>.tmp",
// syncs it, renames it over `path`. Writers of the same path take turns (process-wide), so
// two of them never share the temporary file. On failure a written temporary file stays.
Status replace_file(const fs::Path& path, std::span<const uint8_t> bytes);

}  // namespace orvanel::index
