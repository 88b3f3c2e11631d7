// One edge-adjacency log record, 37 bytes little-endian:
//   0 "JDAE"  4 op (0 insert, 1 delete, 2 pending)  5 u64 source  13 u64 target  21 u64 edge rid
//   29 u32 type id  33 u32 CRC-32 of bytes 0..32
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/ids.h"

namespace orvanel::index {

inline constexpr size_t kEdgeAdjRecordLen = 37;

// Pending: the edge waits for a node its body names (source, target and type id are 0); it
// leaves the live edges like a delete.
enum class EdgeAdjOp : uint8_t { Insert = 0, Delete = 1, Pending = 2 };

struct EdgeAdjRecord {
    EdgeAdjOp op = EdgeAdjOp::Insert;
    Rid source;
    Rid target;
    Rid edge;
    uint32_t type_id = 0;

    friend bool operator==(const EdgeAdjRecord&, const EdgeAdjRecord&) = default;
};

std::array<uint8_t, kEdgeAdjRecordLen> encode_edge_adj_record(const EdgeAdjRecord& r);
// Codec errors in the order: too short, magic, checksum, op byte.
Result<EdgeAdjRecord> decode_edge_adj_record(std::span<const uint8_t> have);

}  // namespace orvanel::index
