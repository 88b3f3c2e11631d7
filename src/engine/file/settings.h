// The engine's settings from the environment: every switch, limit and period with its default.
// A record is a reading of one moment: build a fresh one for each open, thread start, tick or
// job, so a database opened later sees the environment of that later moment. Only the RAM-tier
// pair is read once per process.
#pragma once

#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/engine_env.h"
#include "core/env.h"
#include "core/saturating.h"

namespace orvanel::engine {

struct EngineSettings {
    HnswCodecKind hnsw_codec = HnswCodecKind::Int8;
    bool hnsw_rebuild_on_open = false;
    bool hnsw_recover_on_open = false;
    bool hnsw_background_rebuild_enabled = true;
    bool structural_rebuild_on_open = false;
    bool structural_background_rebuild_enabled = true;
    uint64_t structural_rebuild_max_records_on_open = kDefaultStructuralRebuildMaxRecords;
    uint64_t structural_rebuild_max_bytes_on_open = kDefaultStructuralRebuildMaxBytes;
    bool force_index_rebuild = false;                                // the strict rule, for the per-index fast paths
    uint64_t index_maintenance_secs = kDefaultIndexMaintenanceSecs;  // 0: no maintenance thread
    uint64_t edge_delta_fold_entries = kDefaultEdgeDeltaFoldEntries;
    uint64_t hnsw_rebuild_yield_every = kDefaultHnswRebuildYieldEvery;  // never 0
    uint64_t hnsw_rebuild_yield_ms = kDefaultHnswRebuildYieldMs;
    std::optional<uint64_t> hnsw_compaction_interval_secs = kDefaultHnswCompactionIntervalSecs;  // nullopt: no task

    // Reads every variable once; an unknown ORVANEL_HNSW_CODEC word logs its warning here.
    static EngineSettings from_env(const env::Environment& env);
    // The same reading without the codec (left at its default): the codec is chosen once per
    // open, so the background jobs, which never choose one, must not repeat its warning.
    static EngineSettings for_jobs(const env::Environment& env);
    friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

inline constexpr int64_t kDefaultHotHorizonDays = 15;

struct RamTierSettings {
    bool ram_tier_enabled = true;
    int64_t hot_horizon = kDefaultHotHorizonDays * kMicrosPerDay;  // microseconds

    // Where the tier ends at `now_micros`: what turned invalid before it is cold.
    int64_t cutoff(int64_t now_micros) const { return saturating_sub<int64_t>(now_micros, hot_horizon); }

    // PENDRAKE_RAM_TIER (off only for a false word) and PENDRAKE_HOT_HORIZON_DAYS (trimmed
    // signed days; below 1 or malformed keeps 15; the microseconds saturate).
    static RamTierSettings from_env(const env::Environment& env);
    friend bool operator==(const RamTierSettings&, const RamTierSettings&) = default;
};

// The process-wide RAM-tier settings: the first caller reads the process environment,
// concurrent first callers wait for it, later calls return at once.
const RamTierSettings& load_ram_tier_settings();

}  // namespace orvanel::engine
