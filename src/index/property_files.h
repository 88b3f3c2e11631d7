// The property index's files in the indexes folder: "property_idx.manifest" and
// "property_idx.snapshot".
//
// Manifest, 44 bytes (32 from earlier writers; bytes from 32 on are read only as below):
//   0 u32 magic "MDIP"   4 u32 version 1   8 u32 schema_ver 2
//   12 u64 last_wal_lsn: the WAL high-water when it was written (compared exactly at open)
//   20 u64 entry_count   28 u32 CRC-32 of bytes 0..27
//   32 u64 log_len: the end of the log's records it vouches for   40 u32 CRC-32 of bytes 0..39
// A file whose bytes 32..43 are missing or fail their checksum reads with log_len 0: an
// earlier writer's, which vouches for no bytes (readers before this field ignore them).
// Snapshot:
//   0 u32 magic "SDIP"   4 u32 version (2 written; 1 and 2 read)
//   8 u64 covered: the end of the last log record the entries reflect
//   16 u64 N   24 N entries   end-4 u32 CRC-32 of every byte before it
//   entry v2: u8 kind, u16 name_len, name, u64 value_hash, u32 rid_count, rid_count u64 rids
//   entry v1: as v2 with u32 value_len and the key text in place of value_hash
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "index/property_map.h"

namespace orvanel::index {

inline constexpr size_t kPropertyManifestLen = 44;
inline constexpr size_t kPropertyManifestBaseLen = 32;
inline constexpr uint32_t kPropertySchemaVer = 2;

struct PropertyIndexManifest {
    uint32_t version = 1;
    uint32_t schema_ver = kPropertySchemaVer;
    uint64_t last_wal_lsn = 0;
    uint64_t entry_count = 0;
    uint64_t log_len = 0;  // 0 from an earlier writer: it vouches for no bytes

    friend bool operator==(const PropertyIndexManifest&, const PropertyIndexManifest&) = default;
};

std::array<uint8_t, kPropertyManifestLen> encode_property_manifest(const PropertyIndexManifest& m);
// Length, magic, version, checksum, in that order (Codec errors); schema_ver is the reader's.
Result<PropertyIndexManifest> decode_property_manifest(std::span<const uint8_t> bytes);
// The whole file (no cap), decoded.
Result<PropertyIndexManifest> read_property_manifest(const fs::Path& path);

// Version 2 of `map`: keys in (kind, name, hash) order, ids ascending, covered = map.log_end().
// A key whose name exceeds 65,535 bytes cannot be stored whole and is left out (it never came
// from the log, so nothing after a restart expects it). A key with more than 2^32 - 1 ids
// cannot be stored either: Codec error, no snapshot.
Result<std::vector<uint8_t>> encode_property_snapshot(const PropertyMap& map);
// Versions 1 and 2; the map's log_end is the covered offset.
Result<PropertyMap> decode_property_snapshot(std::span<const uint8_t> bytes);

}  // namespace orvanel::index
