// Record kinds and the 32-byte header that stands at the head of every stored record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ids.h"

namespace orvanel {

enum class RecordKind : uint8_t { Node = 1, Edge = 2, EdgeSegment = 3, Episode = 4, VectorBlob = 5 };

std::optional<RecordKind> record_kind_from_byte(uint8_t value);
constexpr uint8_t to_byte(RecordKind kind) {
    return static_cast<uint8_t>(kind);
}
std::string_view record_kind_name(RecordKind kind);

inline constexpr int64_t kOpenInvalidAt = INT64_MAX;
inline constexpr uint8_t kFlagDeleted = 0x01;
inline constexpr uint8_t kFlagHasVector = 0x02;
inline constexpr uint8_t kFlagEdge = 0x04;
inline constexpr size_t kRecordHeaderSize = 32;

// The visibility rule of every as-of read: valid_at <= t and (invalid_at open or t < invalid_at).
constexpr bool visible_at(int64_t valid_at, int64_t invalid_at, int64_t t) {
    return valid_at <= t && (invalid_at == kOpenInvalidAt || t < invalid_at);
}

struct RecordHeader {
    Rid rid;
    int64_t valid_at = 0;
    int64_t invalid_at = kOpenInvalidAt;
    uint32_t episode_id = 0;
    uint16_t schema_ver = 0;
    RecordKind kind = RecordKind::Node;
    uint8_t flags = 0;

    bool deleted() const { return (flags & kFlagDeleted) != 0; }
    bool visible_at(int64_t t) const { return orvanel::visible_at(valid_at, invalid_at, t); }
    friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

void encode_header(const RecordHeader& header, std::vector<uint8_t>& out);
Result<RecordHeader> decode_header(std::span<const uint8_t> bytes);
// The header fields of the first 32 bytes, with the kind already checked by the caller.
RecordHeader read_header_fields(std::span<const uint8_t> bytes, RecordKind kind);

}  // namespace orvanel
