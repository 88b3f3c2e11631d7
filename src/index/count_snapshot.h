// "count_store.snapshot": the per-kind counters and the WAL position they match, 68 bytes:
//   0 "STNC"  4 u32 schema_ver 1  8 u64 WAL position  16 six u64 counters (slot k = kind k,
//   slot 0 written 0, ignored on read)  64 u32 CRC-32 of bytes 0..63
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace orvanel::index {

inline constexpr size_t kCountSnapshotLen = 68;
using KindCounts = std::array<uint64_t, 6>;

struct CountSnapshot {
    uint32_t schema_ver = 1;
    uint64_t wal_position = 0;
    KindCounts counters{};

    friend bool operator==(const CountSnapshot&, const CountSnapshot&) = default;
};

std::array<uint8_t, kCountSnapshotLen> encode_count_snapshot(const CountSnapshot& s);
// Codec with the reason text on failure: length, magic, schema, checksum, in that order.
Result<CountSnapshot> decode_count_snapshot(std::span<const uint8_t> bytes);

}  // namespace orvanel::index
