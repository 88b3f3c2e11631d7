// The node record that the node log holds per appended node, and its bounded decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "hnsw/node.h"

namespace orvanel::hnsw {

// "LDON" on disk.
inline constexpr uint32_t kNodeRecordMagic = 0x4E4F444C;
// Magic, L, id, header, level, encoding and B: the bytes before the vector.
inline constexpr size_t kNodeRecordFixed = 54;

// Magic, L, id, header copy, level, encoding, B, vector, level count, lists; then the CRC-32
// of the L bytes before it. A tombstoned node is written with B = 0 and no vector, and a record
// without a vector decodes as tombstoned: the vector's withdrawal outlives a restart.
std::vector<uint8_t> encode_node_record(const HnswNode& node);

struct DecodedNodeRecord {
    HnswNode node;
    uint64_t length = 0;  // L + 4
};

// `bytes` run from the record's start to the end of the read range. Every field is checked
// against L before it is read, and no list is sized from a count the record cannot hold.
Result<DecodedNodeRecord> decode_node_record(std::span<const uint8_t> bytes);

// "SYNK" on disk: the sync mark, appended to the log by each sync ahead of the pages it
// flushes. A mark vouches for every byte of the log before it: those were made durable under a
// manifest. A sync that fails once its mark is in takes the mark back (rewritten as withdrawn).
inline constexpr uint32_t kSyncMarkMagic = 0x4B4E5953;
// Magic, L = 12, one byte (1 vouching, 0 withdrawn), three zero bytes, then the CRC-32 of the
// 12 bytes before it.
inline constexpr size_t kSyncMarkLength = 16;

std::vector<uint8_t> encode_sync_mark(bool vouches);
// Whether the mark vouches; nothing when `bytes` do not start with a whole mark.
std::optional<bool> decode_sync_mark(std::span<const uint8_t> bytes);

}  // namespace orvanel::hnsw
