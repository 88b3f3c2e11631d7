// Segment file names: the segment number in decimal, zero-padded to six digits, then ".wal".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

// The numbering the writer leaves: segments follow one another from 1 without a gap, and only
// the last may be empty (a segment is begun once the one before it is full). A missing number,
// or an empty segment before a non-empty one, is log lost from the middle: replaying around it
// would serve the writes after it without those it held, so it is a Wal error naming that
// segment. The writer never takes 0 (an empty 000000.wal is a file put there; holding records,
// it is read as the log's start), and a number two files carry ("7.wal" beside "000007.wal")
// is no gap. Io when a segment cannot be measured.
Status check_segment_numbering(std::span<const SegmentFile> segments);

}  // namespace orvanel::wal
