// The property index's value hash and the limits that decide whether a (name, value) pair can
// be answered from the index at all.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvanel::index {

// Key texts longer than this are never indexed (nor logged).
inline constexpr size_t kMaxIndexedValueLen = 256;
// Names longer than this cannot be logged or snapshotted (u16 length fields).
inline constexpr size_t kMaxPersistedNameLen = 65535;

// The fixed 64-bit hash of a value's key text; snapshots store its results, so it never changes.
uint64_t property_value_hash(std::string_view key_text);

// Whether a find for `name` = `key_text` may be answered from the index. A value text over
// 256 bytes is never in it; a name over 65,535 bytes is only in the running process's map
// (it cannot be persisted, so after a restart it would be missing). Either way: scan.
inline bool is_indexable(std::string_view name, std::string_view key_text) {
    return key_text.size() <= kMaxIndexedValueLen && name.size() <= kMaxPersistedNameLen;
}

}  // namespace orvanel::index
