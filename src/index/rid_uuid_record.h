// One node-UUID log record: node rid and UUID text, with its checksum.
//
//   0  u32 magic "UDIR"   4  u32 L = 18 + n   8  u64 node rid   16  u16 n   18  n bytes UUID (UTF-8)
//   18+n  u32 CRC-32 of bytes 0..L-1          (22 + n bytes in all)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ids.h"

namespace orvanel::index {

inline constexpr uint32_t kRidUuidRecordHead = 18;
inline constexpr size_t kMaxUuidLen = 65535;

// A decoded record; `uuid` points into the decoded bytes.
struct RidUuidRecordView {
    Rid rid;
    std::string_view uuid;
    size_t consumed = 0;
};

// A UUID above 65535 bytes is cut to the last character boundary at or below that length.
std::vector<uint8_t> encode_rid_uuid_record(Rid rid, std::string_view uuid);
// Appends the record to `out`.
void encode_rid_uuid_record_into(std::vector<uint8_t>& out, Rid rid, std::string_view uuid);
// Decodes the record at the start of `have`; Codec errors in the order: header short, magic,
// truncated, checksum, UUID length overrun, UTF-8.
Result<RidUuidRecordView> decode_rid_uuid_record(std::span<const uint8_t> have);

}  // namespace orvanel::index
