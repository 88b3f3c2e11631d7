/*
 * Checks how environment variables become the engine's and the RAM tier's settings. Most tests
 * pass from_env a MapEnvironment built in the test, so the machine's real variables cannot sway
 * them; only the last one reads the process environment, through load_ram_tier_settings. The
 * engine tests go from no variables, to one for nearly every field, to the force switch alone. The
 * RAM tier test is a table of raw texts with the switch and horizon each must give.
 */
#include <gtest/gtest.h>

#include "engine/file/settings.h"

namespace orvanel::engine {
namespace {

using env::MapEnvironment;

TEST(EngineSettings, DefaultsWhenNothingIsSet) {
    const auto s = EngineSettings::from_env(MapEnvironment{});
    EXPECT_EQ(s.hnsw_codec, HnswCodecKind::Int8);
    EXPECT_FALSE(s.hnsw_rebuild_on_open);
    EXPECT_FALSE(s.hnsw_recover_on_open);
    EXPECT_TRUE(s.hnsw_background_rebuild_enabled);
    EXPECT_FALSE(s.structural_rebuild_on_open);
    EXPECT_TRUE(s.structural_background_rebuild_enabled);
    EXPECT_EQ(s.structural_rebuild_max_records_on_open, 50000u);
    EXPECT_EQ(s.structural_rebuild_max_bytes_on_open, 536870912u);
    EXPECT_FALSE(s.force_index_rebuild);
    EXPECT_EQ(s.index_maintenance_secs, 300u);
    EXPECT_EQ(s.edge_delta_fold_entries, 50000u);
    EXPECT_EQ(s.hnsw_rebuild_yield_every, 256u);
    EXPECT_EQ(s.hnsw_rebuild_yield_ms, 2u);
    EXPECT_EQ(s.hnsw_compaction_interval_secs, 300u);
    // Whole-struct equality also covers a field that the list above leaves out.
    EXPECT_EQ(s, EngineSettings{});
}

// Each field is wired to its own variable: distinct values everywhere, each read back.
TEST(EngineSettings, EveryFieldReadsItsVariable) {
    // Each switch is set to the opposite of its default, so a variable that is not read fails its
    // check. The names mix both prefixes, and the switches use different spellings of on and off.
    const MapEnvironment vars{
        {"ORVANEL_HNSW_CODEC", "rabitq"},
        {"ORVANEL_HNSW_REBUILD_ON_OPEN", "1"},
        {"PENDRAKE_HNSW_RECOVER_ON_OPEN", "yes"},
        {"PENDRAKE_HNSW_BACKGROUND_REBUILD", "no"},
        {"ORVANEL_STRUCTURAL_REBUILD_ON_OPEN", "on"},
        {"ORVANEL_STRUCTURAL_BACKGROUND_REBUILD", "false"},
        {"ORVANEL_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "11"},
        {"PENDRAKE_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", "12"},
        {"ORVANEL_INDEX_MAINTENANCE_SECS", "13"},
        {"ORVANEL_EDGE_DELTA_FOLD_ENTRIES", "14"},
        {"ORVANEL_HNSW_REBUILD_YIELD_EVERY", "15"},
        {"ORVANEL_HNSW_REBUILD_YIELD_MS", "16"},
        {"ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "0"},
    };
    const auto s = EngineSettings::from_env(vars);
    EXPECT_EQ(s.hnsw_codec, HnswCodecKind::RaBitQ);
    EXPECT_TRUE(s.hnsw_rebuild_on_open);
    EXPECT_TRUE(s.hnsw_recover_on_open);
    EXPECT_FALSE(s.hnsw_background_rebuild_enabled);
    EXPECT_TRUE(s.structural_rebuild_on_open);
    EXPECT_FALSE(s.structural_background_rebuild_enabled);
    EXPECT_EQ(s.structural_rebuild_max_records_on_open, 11u);
    EXPECT_EQ(s.structural_rebuild_max_bytes_on_open, 12u);
    // Left unset above, so the on-open switches must have been turned on by their own variables
    // and not by the force switch.
    EXPECT_FALSE(s.force_index_rebuild);
    EXPECT_EQ(s.index_maintenance_secs, 13u);
    EXPECT_EQ(s.edge_delta_fold_entries, 14u);
    EXPECT_EQ(s.hnsw_rebuild_yield_every, 15u);
    EXPECT_EQ(s.hnsw_rebuild_yield_ms, 16u);
    // Zero reads back as no interval at all, not as an interval of zero seconds.
    EXPECT_EQ(s.hnsw_compaction_interval_secs, std::nullopt);

    // The operator's force switch alone turns on every rebuild-during-open switch.
    const auto forced = EngineSettings::from_env(MapEnvironment{{"PENDRAKE_FORCE_INDEX_REBUILD", "true"}});
    EXPECT_TRUE(forced.force_index_rebuild);
    EXPECT_TRUE(forced.hnsw_rebuild_on_open);
    EXPECT_TRUE(forced.hnsw_recover_on_open);
    EXPECT_TRUE(forced.structural_rebuild_on_open);
}

TEST(RamTierSettings, SwitchAndHorizon) {
    constexpr int64_t kDay = kMicrosPerDay;
    struct Case {
        const char* name;
        MapEnvironment env;
        bool enabled;
        int64_t horizon;
    };
    // Text that is not a positive whole number falls back to 15 days without touching the switch.
    // A day is 86,400,000,000 microseconds: 106751991 days give 9,223,372,022,400,000,000, just
    // under INT64_MAX, while one day more would overflow and is clamped. The "+2 days" row spells
    // its product out, so it also pins the value of kMicrosPerDay.
    const std::vector<Case> cases = {
        {"unset", {}, true, 15 * kDay},
        {"off", {{"PENDRAKE_RAM_TIER", "off"}}, false, 15 * kDay},
        {"NO with blanks", {{"PENDRAKE_RAM_TIER", " NO "}}, false, 15 * kDay},
        {"disabled keeps it on", {{"PENDRAKE_RAM_TIER", "disabled"}}, true, 15 * kDay},
        {"empty keeps it on", {{"PENDRAKE_RAM_TIER", ""}}, true, 15 * kDay},
        {"no current-prefix twin", {{"ORVANEL_RAM_TIER", "off"}}, true, 15 * kDay},
        {"+2 days", {{"PENDRAKE_HOT_HORIZON_DAYS", "+2"}}, true, 172'800'000'000},
        {"3 days with blanks", {{"PENDRAKE_HOT_HORIZON_DAYS", " 3 "}}, true, 3 * kDay},
        {"0 days", {{"PENDRAKE_HOT_HORIZON_DAYS", "0"}}, true, 15 * kDay},
        {"-3 days", {{"PENDRAKE_HOT_HORIZON_DAYS", "-3"}}, true, 15 * kDay},
        {"letters", {{"PENDRAKE_HOT_HORIZON_DAYS", "abc"}}, true, 15 * kDay},
        {"not UTF-8", {{"PENDRAKE_HOT_HORIZON_DAYS", "2\xFF"}}, true, 15 * kDay},
        {"overflowing product saturates", {{"PENDRAKE_HOT_HORIZON_DAYS", "106751992"}}, true, INT64_MAX},
        {"largest days", {{"PENDRAKE_HOT_HORIZON_DAYS", "9223372036854775807"}}, true, INT64_MAX},
        {"largest day that fits", {{"PENDRAKE_HOT_HORIZON_DAYS", "106751991"}}, true, 106751991 * kDay},
    };
    for (const auto& c : cases) {
        const auto s = RamTierSettings::from_env(c.env);
        EXPECT_EQ(s.ram_tier_enabled, c.enabled) << c.name;
        EXPECT_EQ(s.hot_horizon, c.horizon) << c.name;
    }
}

TEST(RamTierSettings, LoadedOncePerProcess) {
    const RamTierSettings& first = load_ram_tier_settings();
    // Comparing addresses shows that both calls return the same object; equal values alone would
    // also pass if each call loaded again.
    EXPECT_EQ(&first, &load_ram_tier_settings());
    // Compared with a fresh read instead of fixed values, so the test passes whatever variables
    // the runner has set, provided they have not changed since the first load.
    EXPECT_EQ(first, RamTierSettings::from_env(env::process()));
}

}  // namespace
}  // namespace orvanel::engine
