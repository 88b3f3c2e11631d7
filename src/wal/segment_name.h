// Segment file names: the segment number in decimal, zero-padded to six digits, then ".wal".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvanel::wal {

struct SegmentFile {
    uint64_t number = 0;
    std::filesystem::path path;
};

// 1 -> "000001.wal", 1234567 -> "1234567.wal".
std::string segment_file_name(uint64_t number);

// The segment number a file name stands for: the extension (after the last dot) is exactly
// "wal" and the stem is an unsigned 64-bit decimal with at most one leading "+".
std::optional<uint64_t> parse_segment_name(std::string_view file_name);

// The regular files of `folder` that name segments, by number ascending (not by name).
Result<std::vector<SegmentFile>> list_wal_segments(const std::filesystem::path& folder);

}  // namespace orvanel::wal
