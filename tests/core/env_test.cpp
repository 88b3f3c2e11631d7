/*
 * Pins how the engine's settings are read from environment variables: accepted words, number
 * syntax, defaults, and the precedence between the ORVANEL_ names and the older PENDRAKE_ ones.
 * Each reader takes the environment as an argument, so the tests pass small maps and leave the
 * process environment alone; only the last test reads the real one. Small adapters turn each
 * reader's result into text, which lets one table cover switches, numbers and codec names alike.
 * Separate tests cover the warning for an unknown codec and the shared parsing helpers.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/engine_env.h"
#include "core/env.h"
#include "core/log.h"

namespace orvanel {
namespace {

using env::MapEnvironment;

// Turns a switch into text, so that it can share the `expected` column with numbers and names.
std::string yes_no(bool b) {
    return b ? "on" : "off";
}
std::string number(uint64_t n) {
    return std::to_string(n);
}

using Read = std::function<std::string(const env::Environment&)>;

// Both names and the force variable feed this switch. Words are matched after trimming and without
// regard to case, but "2" is not a true word, and a value that is not UTF-8 leaves the default,
// off.
const Read kRebuildOnOpen = [](const auto& e) { return yes_no(hnsw_rebuild_on_open(e)); };
const Read kRecoverOnOpen = [](const auto& e) { return yes_no(hnsw_recover_on_open(e)); };
// Names are combined by "either one is true", not by precedence: the current name at "0" with the
// legacy name at "1" still gives on. Setting the current name to a false word therefore doesn't
// cancel a legacy true.
const Read kStructuralOnOpen = [](const auto& e) { return yes_no(structural_rebuild_on_open(e)); };
// The mirror image of the on-open switches: a false word under either name wins, so "on" under the
// current name with "false" under the legacy one gives off. An unknown word such as "disabled"
// leaves the switch on.
const Read kHnswBackground = [](const auto& e) { return yes_no(hnsw_background_rebuild_enabled(e)); };
const Read kStructuralBackground = [](const auto& e) { return yes_no(structural_background_rebuild_enabled(e)); };
// Reads the same variable as the on-open switches but by a narrower rule, with no trimming: "1",
// "TRUE" and "True" count, "yes", "on", " TRUE" and "1 " don't. A value of "yes" thus turns the
// on-open switches on while this one stays off, and the two rules must not be merged.
const Read kForce = [](const auto& e) { return yes_no(force_index_rebuild(e)); };
// Here the legacy name has precedence, even when its value is useless: legacy "abc" with current
// "10" gives the default 50000, not 10. An empty legacy value does the same.
const Read kMaxRecords = [](const auto& e) { return number(structural_rebuild_max_records_on_open(e)); };
// A legacy value that is not UTF-8 counts as unset, so the current name's 10 is used; a merely
// unparsable one would have blocked it. The default 536870912 is 512 * 1024 * 1024.
const Read kMaxBytes = [](const auto& e) { return number(structural_rebuild_max_bytes_on_open(e)); };
// A value that doesn't parse falls back to the default without an error: "-1", "4k" and "1 2" all
// give 300. Zero is a real value and comes back as 0, and leading zeros don't switch to octal.
const Read kMaintenance = [](const auto& e) { return number(index_maintenance_secs(e)); };
// Used for the top of the 64-bit range: 18446744073709551615 is kept, while one more overflows and
// gives the default 50000, neither wrapping to 0 nor sticking at the maximum.
const Read kFold = [](const auto& e) { return number(edge_delta_fold_entries(e)); };
// Zero is refused here and becomes the default 256, whereas the pause in milliseconds below
// accepts 0 as given.
const Read kYieldEvery = [](const auto& e) { return number(hnsw_rebuild_yield_every(e)); };
const Read kYieldMs = [](const auto& e) { return number(hnsw_rebuild_yield_ms(e)); };
const Read kCodec = [](const auto& e) { return std::string(hnsw_codec_kind_name(hnsw_codec_from_env(e))); };
// An empty optional means that there is no compaction task, and it is shown as "none" to keep it
// apart from a period. Both "0" and "+0" lead there. As this value isn't trimmed, " 60" fails to
// parse and gives 300 instead of 60.
const Read kCompaction = [](const auto& e) {
    auto secs = compaction_interval_from_env(e);
    return secs ? number(*secs) : std::string("none");
};

// Every variable of the engine with its parse rule, prefix rule and default.
TEST(EngineEnv, VariablesFollowTheirRules) {
    struct Case {
        const char* name;
        MapEnvironment env;
        Read read;
        std::string expected;
    };
    // The byte 0xFF can't occur in UTF-8. The leading "1" makes the value look like a valid number
    // or true word, so a reader that ignored the bad byte would give a different result.
    const std::string not_utf8 = "1\xFF";
    const std::vector<Case> cases = {
        // Default-off switches: a true word, trimmed (Unicode blanks too), any case, either name.
        {"unset", {}, kRebuildOnOpen, "off"},
        {"TRUE with blanks", {{"ORVANEL_HNSW_REBUILD_ON_OPEN", " TRUE "}}, kRebuildOnOpen, "on"},
        {"no-break and ideographic space", {{"ORVANEL_HNSW_REBUILD_ON_OPEN", "\u00A0yes\u3000"}}, kRebuildOnOpen, "on"},
        {"legacy name", {{"PENDRAKE_HNSW_RECOVER_ON_OPEN", "On"}}, kRecoverOnOpen, "on"},
        {"2 is not a true word", {{"ORVANEL_HNSW_REBUILD_ON_OPEN", "2"}}, kRebuildOnOpen, "off"},
        {"empty", {{"ORVANEL_STRUCTURAL_REBUILD_ON_OPEN", ""}}, kStructuralOnOpen, "off"},
        {"current false, legacy true",
         {{"ORVANEL_STRUCTURAL_REBUILD_ON_OPEN", "0"}, {"PENDRAKE_STRUCTURAL_REBUILD_ON_OPEN", "1"}},
         kStructuralOnOpen,
         "on"},
        {"not UTF-8", {{"ORVANEL_HNSW_REBUILD_ON_OPEN", "on\xC3"}}, kRebuildOnOpen, "off"},

        // PENDRAKE_FORCE_INDEX_REBUILD: lenient inside the open switches, strict for the fast paths.
        {"force yes: rebuild on open", {{"PENDRAKE_FORCE_INDEX_REBUILD", "yes"}}, kRebuildOnOpen, "on"},
        {"force yes: recover on open", {{"PENDRAKE_FORCE_INDEX_REBUILD", "yes"}}, kRecoverOnOpen, "on"},
        {"force yes: structural on open", {{"PENDRAKE_FORCE_INDEX_REBUILD", "yes"}}, kStructuralOnOpen, "on"},
        {"force yes: strict rule", {{"PENDRAKE_FORCE_INDEX_REBUILD", "yes"}}, kForce, "off"},
        {"force on: strict rule", {{"PENDRAKE_FORCE_INDEX_REBUILD", "on"}}, kForce, "off"},
        {"force TRUE: strict rule", {{"PENDRAKE_FORCE_INDEX_REBUILD", "TRUE"}}, kForce, "on"},
        {"force True: strict rule", {{"PENDRAKE_FORCE_INDEX_REBUILD", "True"}}, kForce, "on"},
        {"force 1: strict rule", {{"PENDRAKE_FORCE_INDEX_REBUILD", "1"}}, kForce, "on"},
        {"force leading blank: strict rule", {{"PENDRAKE_FORCE_INDEX_REBUILD", " TRUE"}}, kForce, "off"},
        {"force leading blank: open switch", {{"PENDRAKE_FORCE_INDEX_REBUILD", " TRUE"}}, kStructuralOnOpen, "on"},
        {"force trailing blank: strict rule", {{"PENDRAKE_FORCE_INDEX_REBUILD", "1 "}}, kForce, "off"},
        {"force not UTF-8", {{"PENDRAKE_FORCE_INDEX_REBUILD", not_utf8}}, kForce, "off"},
        {"force unset", {}, kForce, "off"},

        // Default-on switches: only a false word under either name turns them off.
        {"background unset", {}, kHnswBackground, "on"},
        {"background off", {{"ORVANEL_HNSW_BACKGROUND_REBUILD", "off"}}, kHnswBackground, "off"},
        {"background NO", {{"ORVANEL_HNSW_BACKGROUND_REBUILD", "NO"}}, kHnswBackground, "off"},
        {"background 0 with blanks", {{"ORVANEL_STRUCTURAL_BACKGROUND_REBUILD", " 0 "}}, kStructuralBackground, "off"},
        {"background disabled", {{"ORVANEL_STRUCTURAL_BACKGROUND_REBUILD", "disabled"}}, kStructuralBackground, "on"},
        {"background legacy false",
         {{"ORVANEL_HNSW_BACKGROUND_REBUILD", "on"}, {"PENDRAKE_HNSW_BACKGROUND_REBUILD", "false"}},
         kHnswBackground,
         "off"},
        {"background not UTF-8", {{"ORVANEL_HNSW_BACKGROUND_REBUILD", "0\xFF"}}, kHnswBackground, "on"},

        // Numbers: trimmed, optional "+", digits only, 64 bits.
        {"number unset", {}, kMaintenance, "300"},
        {"number +42", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "+42"}}, kMaintenance, "42"},
        {"number 007", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "007"}}, kMaintenance, "7"},
        {"number with blanks", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "\t15\n"}}, kMaintenance, "15"},
        {"number 0", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "0"}}, kMaintenance, "0"},
        {"number -1", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "-1"}}, kMaintenance, "300"},
        {"number 4k", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "4k"}}, kMaintenance, "300"},
        {"number inner blank", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "1 2"}}, kMaintenance, "300"},
        {"number empty", {{"ORVANEL_INDEX_MAINTENANCE_SECS", ""}}, kMaintenance, "300"},
        {"number lone +", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "+"}}, kMaintenance, "300"},
        {"number ++1", {{"ORVANEL_INDEX_MAINTENANCE_SECS", "++1"}}, kMaintenance, "300"},
        {"number 2^64", {{"ORVANEL_EDGE_DELTA_FOLD_ENTRIES", "18446744073709551616"}}, kFold, "50000"},
        {"number 2^64-1", {{"ORVANEL_EDGE_DELTA_FOLD_ENTRIES", "18446744073709551615"}}, kFold, "18446744073709551615"},
        {"number not UTF-8", {{"ORVANEL_EDGE_DELTA_FOLD_ENTRIES", not_utf8}}, kFold, "50000"},
        {"yield every 0", {{"ORVANEL_HNSW_REBUILD_YIELD_EVERY", "0"}}, kYieldEvery, "256"},
        {"yield every 5", {{"ORVANEL_HNSW_REBUILD_YIELD_EVERY", "5"}}, kYieldEvery, "5"},
        {"yield ms unset", {}, kYieldMs, "2"},
        {"yield ms 0", {{"ORVANEL_HNSW_REBUILD_YIELD_MS", "0"}}, kYieldMs, "0"},

        // Size limits: the legacy name first and alone when it is set.
        {"limits unset", {}, kMaxRecords, "50000"},
        {"bytes unset", {}, kMaxBytes, "536870912"},
        {"legacy letters win",
         {{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "abc"},
          {"ORVANEL_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "10"}},
         kMaxRecords,
         "50000"},
        {"legacy empty wins",
         {{"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", ""},
          {"ORVANEL_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "10"}},
         kMaxRecords,
         "50000"},
        {"legacy unset", {{"ORVANEL_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "10"}}, kMaxRecords, "10"},
        {"legacy number",
         {{"PENDRAKE_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", " 7 "},
          {"ORVANEL_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", "10"}},
         kMaxBytes,
         "7"},
        {"legacy not UTF-8 counts as unset",
         {{"PENDRAKE_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", not_utf8},
          {"ORVANEL_STRUCTURAL_REBUILD_MAX_BYTES_ON_OPEN", "10"}},
         kMaxBytes,
         "10"},

        // Codec words, trimmed and case-folded.
        {"codec unset", {}, kCodec, "Int8"},
        {"codec RaBitQ mixed case", {{"ORVANEL_HNSW_CODEC", "  RaBiTQ\t"}}, kCodec, "RaBitQ"},
        {"codec 1bit", {{"ORVANEL_HNSW_CODEC", "1bit"}}, kCodec, "RaBitQ"},
        {"codec BIT", {{"ORVANEL_HNSW_CODEC", "BIT"}}, kCodec, "RaBitQ"},
        {"codec f32", {{"ORVANEL_HNSW_CODEC", "f32"}}, kCodec, "Int8"},
        {"codec blank", {{"ORVANEL_HNSW_CODEC", "   "}}, kCodec, "Int8"},

        // Compaction period: not trimmed; 0 means no task.
        {"compaction unset", {}, kCompaction, "300"},
        {"compaction 60", {{"ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "60"}}, kCompaction, "60"},
        {"compaction leading blank", {{"ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", " 60"}}, kCompaction, "300"},
        {"compaction 0", {{"ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "0"}}, kCompaction, "none"},
        {"compaction +0", {{"ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "+0"}}, kCompaction, "none"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the case name in
    // the message tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.env), c.expected) << c.name;
}

// The capture has to exist before the reader is called, since the events are read back from it
// afterwards.
TEST(EngineEnv, UnknownCodecWordWarnsOnce) {
    log::ScopedCapture capture;
    const char* message = "unknown ORVANEL_HNSW_CODEC value; falling back to int8";

    EXPECT_EQ(hnsw_codec_from_env(MapEnvironment{{"ORVANEL_HNSW_CODEC", " fp16 "}}), HnswCodecKind::Int8);
    auto events = capture.find(message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "orvanel::hnsw");
    EXPECT_EQ(events[0].field("value"), " fp16 ");  // as set, untrimmed

    // Drops the warning from the first call, so that the final check sees only what the next three
    // calls log: a known word, an unset variable and a value that is not UTF-8 must all stay
    // silent.
    capture.sink().clear();
    hnsw_codec_from_env(MapEnvironment{{"ORVANEL_HNSW_CODEC", " RaBitQ "}});
    hnsw_codec_from_env(MapEnvironment{});
    hnsw_codec_from_env(MapEnvironment{{"ORVANEL_HNSW_CODEC", "\xFF"}});
    EXPECT_TRUE(capture.events().empty());
}

TEST(EnvRules, SignedNumbersAndWhiteSpace) {
    // The negative range reaches one further than the positive one, so a parser that built the
    // positive number first and then negated it would reject this value.
    EXPECT_EQ(env::parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(env::parse_i64("+9223372036854775807"), INT64_MAX);
    // One past either end gives no value, rather than a clamped or wrapped number.
    EXPECT_EQ(env::parse_i64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(env::parse_i64("-9223372036854775809"), std::nullopt);
    EXPECT_EQ(env::parse_i64("--1"), std::nullopt);
    EXPECT_EQ(env::parse_i64("-"), std::nullopt);
    // Only White_Space characters are trimmed; a zero-width space is not one.
    EXPECT_EQ(env::trim_white_space("\u2003 a b\u0085\u2029"), "a b");
    EXPECT_EQ(env::trim_white_space("\u200Bx"), "\u200Bx");
    EXPECT_EQ(env::trim_white_space(" \t "), "");
}

TEST(EnvRules, ProcessEnvironmentReadsTheLiveValue) {
    // PATH is set for every test process; a name nobody sets is unset.
    EXPECT_TRUE(env::process().get("PATH").has_value());
    EXPECT_FALSE(env::process().get("ORVANEL_TEST_SURELY_UNSET_VARIABLE").has_value());
}

}  // namespace
}  // namespace orvanel
