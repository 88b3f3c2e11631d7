/*
 * Turns environment variables into settings records. One base reading fills the engine's switches
 * and limits, and the reading for an open adds the codec on top, so both agree on the rest. The
 * RAM-tier record is kept in a static after its first load, so later environment changes do not
 * reach it.
 */
#include "engine/file/settings.h"

#include "core/saturating.h"

namespace orvanel::engine {
EngineSettings EngineSettings::from_env(const env::Environment& env) {
    EngineSettings s = for_jobs(env);
    s.hnsw_codec = hnsw_codec_from_env(env);
    return s;
}

EngineSettings EngineSettings::for_jobs(const env::Environment& env) {
    EngineSettings s;
    // The orvanel:: prefix is needed: inside this member function the bare name would find the
    // field, not the function.
    s.hnsw_rebuild_on_open = orvanel::hnsw_rebuild_on_open(env);
    s.hnsw_recover_on_open = orvanel::hnsw_recover_on_open(env);
    s.hnsw_background_rebuild_enabled = orvanel::hnsw_background_rebuild_enabled(env);
    s.structural_rebuild_on_open = orvanel::structural_rebuild_on_open(env);
    s.structural_background_rebuild_enabled = orvanel::structural_background_rebuild_enabled(env);
    s.structural_rebuild_max_records_on_open = orvanel::structural_rebuild_max_records_on_open(env);
    s.structural_rebuild_max_bytes_on_open = orvanel::structural_rebuild_max_bytes_on_open(env);
    s.force_index_rebuild = orvanel::force_index_rebuild(env);
    s.index_maintenance_secs = orvanel::index_maintenance_secs(env);
    s.edge_delta_fold_entries = orvanel::edge_delta_fold_entries(env);
    s.hnsw_rebuild_yield_every = orvanel::hnsw_rebuild_yield_every(env);
    s.hnsw_rebuild_yield_ms = orvanel::hnsw_rebuild_yield_ms(env);
    s.hnsw_compaction_interval_secs = compaction_interval_from_env(env);
    return s;
}

RamTierSettings RamTierSettings::from_env(const env::Environment& env) {
    RamTierSettings s;
    s.ram_tier_enabled = !env::env_false(env, "PENDRAKE_RAM_TIER");
    if (auto text = env::read_text(env, "PENDRAKE_HOT_HORIZON_DAYS")) {
        const auto days = env::parse_i64(env::trim_white_space(*text));
        // " 30 " gives 2,592,000,000,000 microseconds; "0" or "abc" leaves the default in place.
        // Saturating keeps a huge count from wrapping to a negative horizon.
        if (days && *days >= 1) s.hot_horizon = saturating_mul<int64_t>(*days, kMicrosPerDay);
    }
    return s;
}

const RamTierSettings& load_ram_tier_settings() {
    // A function-local static is initialised exactly once; concurrent first callers block on it.
    static const RamTierSettings settings = RamTierSettings::from_env(env::process());
    return settings;
}

}  // namespace orvanel::engine
