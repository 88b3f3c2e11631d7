// What the request conversions share: the refusal shape, the latest-state time, traversal
// directions and 128-bit episode ids.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/record.h"
#include "engine/queries.h"
#include "core/u128.h"

namespace orvanel::api {

// A conversion gives its value or a refusal text, which the handler answers with
// InvalidArgument; the engine is not called.
template <typename T>
using Converted = std::expected<T, std::string>;

using engine::Direction;
using engine::kLatestAsOf;

// 1 stays incoming, 2 both; every other value (0, negative, above 2) walks outgoing edges.
constexpr Direction direction_from_wire(int32_t value) {
    return value == 1 ? Direction::Incoming : value == 2 ? Direction::Both : Direction::Outgoing;
}

// An episode id from its wire bytes: empty gives 0 (none); exactly 16 bytes give the 128-bit
// number, little-endian (byte 0 least significant); any other length refuses with
// "ulid must be 16 bytes, got <length>".
Converted<U128> episode_id_from_wire(std::span<const uint8_t> bytes);

// Kinds 1 to 5 pass as RecordKind; anything else refuses with "bad kind <value>".
Converted<RecordKind> record_kind_from_wire(uint32_t kind);

}  // namespace orvanel::api
