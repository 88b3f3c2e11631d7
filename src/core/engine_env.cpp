/*
 * Maps each engine setting to the variable names, parse rule and default that decide it. The
 * functions hold no state and delegate the parsing to the env helpers; what they add is how
 * several names combine and what happens to odd values. Switches go through any_true or
 * on_unless_false, size limits let the older name decide first, and the codec is matched against a
 * word list.
 */
#include "core/engine_env.h"

#include <string>

#include "core/log.h"

namespace orvanel {
namespace {

constexpr std::string_view kForceIndexRebuild = "PENDRAKE_FORCE_INDEX_REBUILD";

// One true word is enough and a false word cancels nothing: "off" under the current name with "1"
// under the legacy name still gives true.
bool any_true(const env::Environment& env, std::string_view current, std::string_view legacy) {
    return env::env_true(env, current) || env::env_true(env, legacy) || env::env_true(env, kForceIndexRebuild);
}

// Unset or unrecognised text leaves the switch on. A false word wins over a true one, so "1" under
// one name and "off" under the other gives false.
bool on_unless_false(const env::Environment& env, std::string_view current, std::string_view legacy) {
    return !(env::env_false(env, current) || env::env_false(env, legacy));
}

}  // namespace

std::string_view hnsw_codec_kind_name(HnswCodecKind kind) {
    // Any kind other than RaBitQ is named Int8.
    return kind == HnswCodecKind::RaBitQ ? "RaBitQ" : "Int8";
}

bool force_index_rebuild(const env::Environment& env) {
    return env::env_strict_true(env, kForceIndexRebuild);
}

bool hnsw_rebuild_on_open(const env::Environment& env) {
    return any_true(env, "ORVANEL_HNSW_REBUILD_ON_OPEN", "PENDRAKE_HNSW_REBUILD_ON_OPEN");
}

bool hnsw_recover_on_open(const env::Environment& env) {
    return any_true(env, "ORVANEL_HNSW_RECOVER_ON_OPEN", "PENDRAKE_HNSW_RECOVER_ON_OPEN");
}

bool structural_rebuild_on_open(const env::Environment& env) {
    return any_true(env, "ORVANEL_STRUCTURAL_REBUILD_ON_OPEN", "PENDRAKE_STRUCTURAL_REBUILD_ON_OPEN");
}

bool hnsw_background_rebuild_enabled(const env::Environment& env) {
    return on_unless_false(env, "ORVANEL_HNSW_BACKGROUND_REBUILD", "PENDRAKE_HNSW_BACKGROUND_REBUILD");
}

bool structural_background_rebuild_enabled(const env::Environment& env) {
    return on_unless_false(env, "ORVANEL_STRUCTURAL_BACKGROUND_REBUILD", "PENDRAKE_STRUCTURAL_BACKGROUND_REBUILD");
}

uint64_t structural_rebuild_max_records_on_open(const env::Environment& env) {
    // A malformed legacy value still shuts out the current name: "abc" there and "10" under the
    // ORVANEL_ name gives 50000.
    return env::env_u64_legacy_first(env, "PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN",
                                     "ORVANEL_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN",
                                     kDefaultStructuralRebuildMaxRecords);
}

uint64_t structural_rebuild_max_bytes_on_open(const env::Environment& env) {
    return env::env_u64_legacy_first(env, "PENDRAKE_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN",
                                     "ORVANEL_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", kDefaultStructuralRebuildMaxBytes);
}

HnswCodecKind hnsw_codec_from_env(const env::Environment& env) {
    const auto text = env::read_text(env, "ORVANEL_HNSW_CODEC");
    if (!text) return HnswCodecKind::Int8;
    std::string word(env::trim_white_space(*text));
    // Folds ASCII letters only, which is enough because the accepted words are ASCII.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Blank text counts as a choice of the default, so it raises no warning.
    if (word.empty() || word == "int8" || word == "none" || word == "f32" || word == "default")
        return HnswCodecKind::Int8;
    if (word == "rabitq" || word == "1bit" || word == "bit") return HnswCodecKind::RaBitQ;
    // Logs the text as it was set, before trimming and folding, so that it can be matched to the
    // configuration.
    log::warn("orvanel::hnsw", "unknown ORVANEL_HNSW_CODEC value; falling back to int8", {{"value", *text}});
    return HnswCodecKind::Int8;
}

std::optional<uint64_t> compaction_interval_from_env(const env::Environment& env) {
    // " 60" is malformed under the untrimmed rule and gives 300, not 60.
    const uint64_t secs =
        env::env_u64_untrimmed(env, "ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", kDefaultHnswCompactionIntervalSecs);
    if (secs == 0) return std::nullopt;
    return secs;
}

uint64_t index_maintenance_secs(const env::Environment& env) {
    return env::env_u64(env, "ORVANEL_INDEX_MAINTENANCE_SECS", kDefaultIndexMaintenanceSecs);
}

uint64_t edge_delta_fold_entries(const env::Environment& env) {
    return env::env_u64(env, "ORVANEL_EDGE_DELTA_FOLD_ENTRIES", kDefaultEdgeDeltaFoldEntries);
}

uint64_t hnsw_rebuild_yield_every(const env::Environment& env) {
    const uint64_t n = env::env_u64(env, "ORVANEL_HNSW_REBUILD_YIELD_EVERY", kDefaultHnswRebuildYieldEvery);
    // Callers get at least 1 and can use the result as a step count.
    return n == 0 ? kDefaultHnswRebuildYieldEvery : n;
}

uint64_t hnsw_rebuild_yield_ms(const env::Environment& env) {
    return env::env_u64(env, "ORVANEL_HNSW_REBUILD_YIELD_MS", kDefaultHnswRebuildYieldMs);
}

}  // namespace orvanel
