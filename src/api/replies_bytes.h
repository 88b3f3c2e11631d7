// Byte forms of ids and durations that several replies share: 128-bit ids as 16 bytes in
// either byte order, 64-bit numbers as 8 little-endian bytes, and elapsed-time arithmetic.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/u128.h"

namespace orvanel::api {

using Bytes = std::vector<uint8_t>;
using Id16 = std::array<uint8_t, 16>;

// Byte 0 least significant (episode ids, ULIDs minted for outcomes, node-state ids).
Bytes u128_le_bytes(U128 v);
// Byte 0 most significant (a lease's parent intent id, as the request carried it).
Bytes u128_be_bytes(U128 v);
Bytes u64_le_bytes(uint64_t v);
inline Bytes id_bytes(const Id16& id) { return Bytes(id.begin(), id.end()); }

// 32 lowercase hexadecimal digits, leading zeros kept.
std::string u128_hex32(U128 v);

// Whole seconds times 1,000,000 plus the sub-second nanoseconds divided by 1,000 (a negative
// duration, from a clock that stepped back, counts as 0).
uint64_t elapsed_micros(std::chrono::nanoseconds d);
// Whole seconds times 1,000 plus the sub-second nanoseconds divided by 1,000,000.
uint64_t elapsed_millis(std::chrono::nanoseconds d);

}  // namespace orvanel::api
