// record_index.snapshot: the record index written to the wal folder with the WAL high-water it
// covers. Layout (little-endian): "XDIR", u32 version 1, u64 high-water, u64 N, N entries of
// 48 bytes in ascending record-id order, u32 CRC-32 of everything before it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "store/record_index.h"

#include <absl/container/flat_hash_map.h>

namespace orvanel::store {

inline constexpr uint32_t kSnapshotMagic = 0x52494458;  // "XDIR"
inline constexpr uint32_t kSnapshotVersion = 1;
inline constexpr uint64_t kSnapshotHeaderLen = 24;
inline constexpr uint64_t kSnapshotEntryLen = 48;
inline constexpr uint64_t kSnapshotMinLen = kSnapshotHeaderLen + 4;
// Largest snapshot the open reads (about 22 million entries).
inline constexpr uint64_t kSnapshotSizeCap = 1'073'741'824;

struct SnapshotEntry {
    uint64_t id;
    RecordIndexEntry entry;
};

struct LoadedSnapshot {
    uint64_t high_water = 0;
    uint64_t entries = 0;  // N
    RecordIndex::Map map;  // the entries by id
    // For each bucket, the end of its furthest frame: where its append cursor resumes.
    absl::flat_hash_map<uint16_t, uint64_t> bucket_ends;
};

// The file bytes for `entries`, which the caller has sorted by id.
std::vector<uint8_t> encode_record_index_snapshot(uint64_t high_water, std::span<const SnapshotEntry> entries);

// Writes `index` as the snapshot at `high_water` to `path` (through its tmp sibling, synced, then
// renamed): the same bytes, but only the ids are copied and sorted, and the entries are read back
// and encoded a chunk at a time, so that a checkpoint holds 8 bytes per record rather than a copy
// of the index and its encoding (about 100 MiB at a million records), and the index's lock one
// chunk at a time. An entry that changes meanwhile is written as it stands then; the snapshot
// already may hold writes past its high-water, which the open replays again.
Status write_record_index_snapshot(const fs::Path& path, uint64_t high_water, const RecordIndex& index);

// Codec errors: "record-index snapshot too short: {len} bytes", "... bad magic: {hex8}",
// "... schema mismatch: snapshot={v} current=1", "... length mismatch: have {len} expected
// {28 + 48 N}", "... crc mismatch: stored={hex8} computed={hex8}", and "bad kind {k}" for an
// entry whose kind byte is outside 1..=5.
Result<LoadedSnapshot> decode_record_index_snapshot(std::span<const uint8_t> bytes);

// Reads `wal_folder`/record_index.snapshot: nullopt when it does not exist; Io when it cannot
// be read; Codec "file {path} too large: {size} bytes > cap 1073741824" above the cap; then
// the decode errors above.
Result<std::optional<LoadedSnapshot>> load_record_index_snapshot(const fs::Path& wal_folder);

}  // namespace orvanel::store
