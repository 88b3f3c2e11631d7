// The checks that several request conversions share.
#include "api/common.h"

#include <string>

namespace orvanel::api {

Converted<U128> episode_id_from_wire(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return U128{};
    if (bytes.size() != 16) return std::unexpected("ulid must be 16 bytes, got " + std::to_string(bytes.size()));
    U128 id;
    for (int i = 7; i >= 0; --i) {
        id.low = id.low << 8 | bytes[i];
        id.high = id.high << 8 | bytes[8 + i];
    }
    return id;
}

Converted<RecordKind> record_kind_from_wire(uint32_t kind) {
    if (kind < 1 || kind > 5) return std::unexpected("bad kind " + std::to_string(kind));
    return static_cast<RecordKind>(kind);
}

}  // namespace orvanel::api
