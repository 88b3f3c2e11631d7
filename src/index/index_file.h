// Rules every persisted index file shares: names, caps, magics and the capped readers. (The
// whole-file reader, replacement through a ".tmp" sibling and hex texts are core's.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug_text.h"
#include "core/error.h"
#include "core/file.h"

namespace orvanel::index {

inline constexpr uint64_t kCountSnapshotCap = 4096;
inline constexpr uint64_t kPropertySnapshotCap = 1073741824;

// A four-character magic as the little-endian u32 whose bytes on disk read as `text`.
constexpr uint32_t magic_of(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

// Opens the file, takes its length from the open handle and refuses one above `cap` with
// Codec "snapshot file too large: {length} bytes (cap {cap})"; else the whole file.
Result<std::vector<uint8_t>> read_count_snapshot_file(const fs::Path& path, uint64_t cap);
// Refuses a file above `cap` with Codec "file {path} too large: {length} bytes > cap {cap}"
// before reading any of it; else the whole file.
Result<std::vector<uint8_t>> read_capped_file(const fs::Path& path, uint64_t cap);

}  // namespace orvanel::index
