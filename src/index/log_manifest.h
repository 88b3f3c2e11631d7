// The 40-byte manifest of the node-UUID and edge-adjacency logs: one layout, two magics.
//
// Layout (little-endian):
//   0  u32 magic            "UDIR" (node-UUID) or "FIME" (edge adjacency)
//   4  u32 version          1
//   8  u32 schema_ver       1
//  12  u64 last_wal_lsn     the WAL high-water the index covers (freshness)
//  20  u64 entry_count
//  28  u16 log bucket       9002 or 9201
//  30  u48 log_len          bytes of the log to replay from offset 0
//  36  u32 CRC-32 of bytes 0..35
// The WAL position and the log length are different quantities, so each has its own field;
// the log length takes the six bytes that older writers left zero (log positions are 48-bit).
// The log's end is only ever taken from here: a rebuild rewrites the log from offset 0, so
// valid records of an older log may lie past the recorded length and must not be replayed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"

namespace orvanel::index {

inline constexpr size_t kLogManifestLen = 40;
inline constexpr uint64_t kMaxLogLen = (uint64_t{1} << 48) - 1;

struct LogManifest {
    uint32_t version = 1;
    uint32_t schema_ver = 1;
    uint64_t last_wal_lsn = 0;  // WAL position covered
    uint64_t entry_count = 0;
    uint16_t bucket = 0;
    uint64_t log_len = 0;  // 48-bit

    friend bool operator==(const LogManifest&, const LogManifest&) = default;
};

// Which of the two manifests, and the words its error texts use.
struct LogManifestKind {
    uint32_t magic;
    std::string_view name;              // "rid_uuid", "edge_adj"
    std::string_view too_short_suffix;  // after "{length} bytes"
};
extern const LogManifestKind kRidUuidManifest;
extern const LogManifestKind kEdgeAdjManifest;

std::array<uint8_t, kLogManifestLen> encode_log_manifest(const LogManifestKind& kind, const LogManifest& m);
// Checks length, magic, version and checksum in that order (Codec errors); a longer input is
// accepted and only its first 40 bytes are read. schema_ver is left to the open.
Result<LogManifest> decode_log_manifest(const LogManifestKind& kind, std::span<const uint8_t> bytes);
Result<LogManifest> read_log_manifest(const LogManifestKind& kind, const fs::Path& path);

}  // namespace orvanel::index
