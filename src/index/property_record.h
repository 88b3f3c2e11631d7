// PropertyLogRecord, one entry of the property log, and the replay of a log range onto a map.
//
// Layout (little-endian; n = name length, v = value length):
//   0       u32 magic "LDIP"
//   4       u32 rec_len = 26 + n + v (the record without its checksum)
//   8       u8  op: 0 insert the rid under the key, 1 remove it
//   9       u8  record kind
//   10      u16 reserved, 0
//   12      u64 rid
//   20      u16 n, then the UTF-8 name
//   22+n    u32 v (at most 256), then the value's key text
//   26+n+v  u32 CRC-32 of the bytes before it
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "index/property_map.h"

namespace orvanel::index {

inline constexpr size_t kPropertyRecordOverhead = 30;

enum class PropertyOp : uint8_t { Insert = 0, Remove = 1 };

struct PropertyLogRecordView {
    PropertyOp op = PropertyOp::Insert;
    uint8_t kind = 0;
    uint64_t rid = 0;
    std::string_view name;
    std::string_view value;  // the key text, any bytes
    size_t consumed = 0;     // rec_len + 4
};

// Appends the record's bytes to `out`. The caller keeps the name within 65,535 bytes.
void encode_property_record(std::vector<uint8_t>& out, PropertyOp op, uint8_t kind, uint64_t rid, std::string_view name,
                            std::string_view value);
std::vector<uint8_t> encode_property_record(PropertyOp op, uint8_t kind, uint64_t rid, std::string_view name,
                                            std::string_view value);
// Decodes the record at the start of `bytes` (Codec errors with the log's texts); the views
// point into `bytes`.
Result<PropertyLogRecordView> decode_property_record(std::span<const uint8_t> bytes);

struct PropertyReplay {
    uint64_t skipped = 0;    // records that failed to decode
    uint64_t end = 0;        // just past the last record applied (relative); 0 when none was
    uint64_t whole_end = 0;  // just past the last record before the first that failed (relative)
};

// Applies every record of `bytes` to `map`. A record that fails to decode counts as skipped
// and the replay resumes at the next "LDIP" after its start. Zeros that fill the range from a
// record boundary to its end are where the log stops, not a damaged record.
PropertyReplay replay_property_log(std::span<const uint8_t> bytes, PropertyMap& map);

}  // namespace orvanel::index
