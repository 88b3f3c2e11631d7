// The engine's environment variables by name, each with its own parse rule, prefix rule and
// default. Nothing is cached: each call reads the environment it is given at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/env.h"

namespace orvanel {

// Vector codec of a database's vector index.
enum class HnswCodecKind : uint8_t { Int8, RaBitQ };
std::string_view hnsw_codec_kind_name(HnswCodecKind kind);  // "Int8", "RaBitQ"

inline constexpr uint64_t kDefaultStructuralRebuildMaxRecords = 50000;
inline constexpr uint64_t kDefaultStructuralRebuildMaxBytes = 536870912;
inline constexpr uint64_t kDefaultIndexMaintenanceSecs = 300;
inline constexpr uint64_t kDefaultEdgeDeltaFoldEntries = 50000;
inline constexpr uint64_t kDefaultHnswRebuildYieldEvery = 256;
inline constexpr uint64_t kDefaultHnswRebuildYieldMs = 2;
inline constexpr uint64_t kDefaultHnswCompactionIntervalSecs = 300;

// PENDRAKE_FORCE_INDEX_REBUILD by the strict rule: exactly "1" or "true" in any case, untrimmed.
// This is what a single index asks before taking its fast path.
bool force_index_rebuild(const env::Environment& env);

// Default-off switches: a true word under the ORVANEL_ name, the PENDRAKE_ name, or (by the
// same lenient rule) PENDRAKE_FORCE_INDEX_REBUILD.
bool hnsw_rebuild_on_open(const env::Environment& env);
bool hnsw_recover_on_open(const env::Environment& env);
bool structural_rebuild_on_open(const env::Environment& env);

// Default-on switches: a false word under either name turns them off.
bool hnsw_background_rebuild_enabled(const env::Environment& env);
bool structural_background_rebuild_enabled(const env::Environment& env);

// Size limits: the PENDRAKE_ name first and alone when set, then the ORVANEL_ name.
uint64_t structural_rebuild_max_records_on_open(const env::Environment& env);
uint64_t structural_rebuild_max_bytes_on_open(const env::Environment& env);

// ORVANEL_HNSW_CODEC; an unknown word logs a warning (target orvanel::hnsw) and gives Int8.
HnswCodecKind hnsw_codec_from_env(const env::Environment& env);

// ORVANEL_HNSW_COMPACTION_INTERVAL_SECS, untrimmed, default 300; 0 gives nullopt (no task).
std::optional<uint64_t> compaction_interval_from_env(const env::Environment& env);

// ORVANEL_INDEX_MAINTENANCE_SECS, default 300; 0 means no maintenance thread.
uint64_t index_maintenance_secs(const env::Environment& env);
// ORVANEL_EDGE_DELTA_FOLD_ENTRIES, default 50000.
uint64_t edge_delta_fold_entries(const env::Environment& env);
// ORVANEL_HNSW_REBUILD_YIELD_EVERY, default 256; 0 also gives 256.
uint64_t hnsw_rebuild_yield_every(const env::Environment& env);
// ORVANEL_HNSW_REBUILD_YIELD_MS, default 2; 0 allowed.
uint64_t hnsw_rebuild_yield_ms(const env::Environment& env);

}  // namespace orvanel
