// Counts and property finds against a brute-force reference over the live records, plus the
// count-method rule, typed filters, key texts, time scopes and the candidate-source rule.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/clock.h"
#include "engine/file/jobs/maintenance.h"
#include "engine/file/ops/count_ops.h"
#include "engine/file/ops/find_ops.h"
#include "engine/file/ops/tombstone_ops.h"
#include "fixture.h"

namespace orvanel::engine::testing {
namespace {

// Checks record counting and property lookup by storing records through the engine and comparing
// its answers with expected results worked out independently. The two randomized tests first fill
// a shared list with an in-memory copy of what was stored, then loop over that list to compute the
// expected rows or totals. Counts can come from a counter or a scan, and finds from the property
// index or a record walk, so the tests pin both the answer and the source chosen. Other tests use
// a few hand-picked records to fix type, text, window, length and restart behaviour. The last test
// feeds a table of queries to the source choice alone and needs no database.
struct Model {
    Rid rid;
    RecordKind kind;
    int64_t valid_at;
    int64_t invalid_at;
    std::vector<TypedProperty> props;
    bool deleted = false;

    // The window is half-open: 10 to 20 covers 10 through 19. The kOpen test has to stand beside
    // the comparison, because at t == kOpen an open record would otherwise fail t < invalid_at.
    bool visible(int64_t t) const { return valid_at <= t && (invalid_at == kOpen || t < invalid_at); }
};

// The value travels as the bytes of its key text, without a type, so one query can match an
// integer and a string. Scope, limit, extra predicates and projection stay at their defaults until
// a test sets them.
FindByPropertyQuery find_query(std::string name, std::string_view value, int64_t as_of = kOpen,
                               RecordKind kind = RecordKind::Node) {
    FindByPropertyQuery q;
    q.property_name = std::move(name);
    q.property_value = bytes_of(value);
    q.as_of = as_of;
    q.kind = kind;
    return q;
}

// The horizon is in microseconds, so a test can pass a tiny raw number instead of whole days.
RamTierSettings tier(bool enabled, int64_t horizon = kDefaultHotHorizonDays * kMicrosPerDay) {
    RamTierSettings t;
    t.ram_tier_enabled = enabled;
    t.hot_horizon = horizon;
    return t;
}

// Mirrors the match rule of a find, not of a count: integer 1 and string "1" both have the text
// "1" and both match here, while a typed filter keeps them apart.
bool has_text(const Model& m, std::string_view key, std::string_view text) {
    for (const auto& p : m.props)
        if (p.key == key && wire::property_value_key_text(p.value) == text) return true;
    return false;
}

class CountFindTest : public ReadFixture {
protected:
    // Records of three kinds with a few colours and sizes, random windows, some deleted.
    void fill_random(int n) {
        // The fixed seed makes every run draw the same sequence, so a failure can be repeated.
        // Adding, removing or reordering a draw changes all the records after it.
        std::mt19937 rng(7);
        const RecordKind kinds[] = {RecordKind::Node, RecordKind::Edge, RecordKind::Episode};
        // Integer 1 and string "1" are both present on purpose: a typed count must separate them
        // and a text find must return both.
        const TypedValue colours[] = {std::string("red"), std::string("blue"), int64_t{1}, std::string("1"), 1.5};
        for (int i = 0; i < n; ++i) {
            Model m;
            m.kind = kinds[rng() % 3];
            m.valid_at = static_cast<int64_t>(rng() % 100);
            // About a third of the windows are closed. The added 1 keeps them from being empty,
            // and the latest possible end is 99 + 60 = 159.
            m.invalid_at = rng() % 3 == 0 ? m.valid_at + 1 + static_cast<int64_t>(rng() % 60) : kOpen;
            // About one record in four gets no colour, so filters also meet records that lack the
            // property.
            if (rng() % 4 != 0) m.props.push_back(prop("colour", colours[rng() % 5]));
            m.props.push_back(prop("size", int64_t(rng() % 4)));
            m.rid = put(m.kind, m.props, m.valid_at, m.invalid_at);
            if (rng() % 7 == 0) {
                // ASSERT macros return from the enclosing function without a value, which is why
                // this helper has to be void.
                ASSERT_TRUE(db().records->delete_record(m.rid, "engine"));
                // Deleted records stay in the list with a mark, and each reference loop skips
                // them, so one that the engine still returned would show up as a mismatch.
                m.deleted = true;
            }
            models_.push_back(m);
        }
    }

    // Filled by fill_random in insertion order. GoogleTest builds a new fixture object for each
    // test, so the list starts empty every time.
    std::vector<Model> models_;
};

TEST_F(CountFindTest, ScanCountsMatchTheLiveRecordsAtEveryTime) {
    fill_random(400);
    // fill_random never creates a VectorBlob, so that kind must count zero under every filter and
    // time.
    for (RecordKind kind : {RecordKind::Node, RecordKind::Edge, RecordKind::Episode, RecordKind::VectorBlob}) {
        // The value -1 lies before every start, 99 is the last possible start, and at 130 some
        // closed windows can still be running.
        for (int64_t as_of : {int64_t{0}, int64_t{-1}, int64_t{10}, int64_t{50}, int64_t{99}, int64_t{130}, kOpen}) {
            // For a count, as_of 0 asks for the live records, so the reference has to evaluate it
            // at kOpen rather than at time zero.
            const int64_t t = as_of == 0 ? kOpen : as_of;
            for (const auto& filter :
                 {std::optional<PropertyFilter>{}, std::optional<PropertyFilter>{{"colour", std::string("red")}},
                  std::optional<PropertyFilter>{{"colour", int64_t{1}}},
                  std::optional<PropertyFilter>{{"size", int64_t{2}}}}) {
                uint64_t expected = 0;
                for (const auto& m : models_) {
                    if (m.deleted || m.kind != kind || !m.visible(t)) continue;
                    bool match = !filter;
                    // This compares typed values, so a filter on integer 1 skips a colour stored
                    // as the string "1".
                    if (filter)
                        for (const auto& p : m.props)
                            match = match || (p.key == filter->key && p.value == filter->value);
                    expected += match;
                }
                auto got = count_records_scan(db(), kind, as_of, filter);
                ASSERT_TRUE(got) << got.error().text();
                EXPECT_EQ(*got, expected) << "kind " << int(to_byte(kind)) << " as_of " << as_of;
            }
        }
    }
}

TEST_F(CountFindTest, PlainLiveCountReadsTheCounterAnythingElseScans) {
    put(RecordKind::Node);
    put(RecordKind::Node, {}, 0, 5);                    // ended long ago: not counted
    db().counts->increment(to_byte(RecordKind::Node));  // the counter need not agree with a scan

    auto plain = count_records(db(), {.filter = {}, .as_of = 0, .kind = RecordKind::Node});
    ASSERT_TRUE(plain);
    // The counter says 2 where a scan finds 1, so the number itself shows which path answered.
    EXPECT_EQ(plain->count, 2u);
    EXPECT_EQ(plain->source, CountSource::Counter);

    // Asking for the latest state as kOpen instead of 0 goes to the scan, which leaves out the
    // record whose window ended at 5.
    auto latest = count_records(db(), {.filter = {}, .as_of = kOpen, .kind = RecordKind::Node});
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->count, 1u);
    EXPECT_EQ(latest->source, CountSource::Scan);

    // A filter rules out the counter even with as_of 0, since a per-kind total knows nothing about
    // properties.
    auto filtered =
        count_records(db(), {.filter = PropertyFilter{"x", NullValue{}}, .as_of = 0, .kind = RecordKind::Node});
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->source, CountSource::Scan);

    // A kind that has no records reads as zero, not as an error.
    auto none = count_records(db(), {.filter = {}, .as_of = 0, .kind = RecordKind::VectorBlob});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count, 0u);
}

TEST_F(CountFindTest, TypedFilterComparesTypeAndValue) {
    // One record per value, all under the same name, so each expected count below is 0 or 1 and
    // shows exactly whether that value matched.
    for (TypedValue v :
         std::vector<TypedValue>{std::string("42"), int64_t{42}, 0.0, std::nan(""), NullValue{}, true, bytes_of("42")})
        put(RecordKind::Node, {prop("n", v)});

    struct Case {
        TypedValue value;
        uint64_t expected;
    };
    // Equality follows type first, then value: 42.0 does not match integer 42, and integer 0 does
    // not match the stored 0.0. Doubles compare by IEEE rules, so -0.0 finds 0.0 while NaN does
    // not even find the stored NaN.
    const Case cases[] = {
        {int64_t{42}, 1},  {std::string("42"), 1}, {bytes_of("42"), 1}, {-0.0, 1},
        {std::nan(""), 0}, {NullValue{}, 1},       {true, 1},           {false, 0},
        {42.0, 0},         {int64_t{0}, 0},
    };
    for (const auto& c : cases) {
        auto got = count_records_scan(db(), RecordKind::Node, 0, PropertyFilter{"n", c.value});
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected) << "type " << c.value.index();
    }
    // Integer 42 is stored, but under "n", so the same value under another name must not count.
    auto other_name = count_records_scan(db(), RecordKind::Node, 0, PropertyFilter{"m", int64_t{42}});
    EXPECT_EQ(*other_name, 0u);
}

TEST_F(CountFindTest, MalformedPropertiesFailAFilteredCountButNotAFind) {
    Rid good = put(RecordKind::Node, {prop("n", int64_t{5})});
    put_raw(RecordKind::Node, malformed_body(), 0, kOpen, {prop("n", int64_t{5})});

    // Both records count, because without a filter the result does not depend on decoding
    // properties.
    auto unfiltered = count_records_scan(db(), RecordKind::Node, 0, std::nullopt);
    EXPECT_EQ(*unfiltered, 2u);
    auto filtered = count_records_scan(db(), RecordKind::Node, 0, PropertyFilter{"n", int64_t{5}});
    // The filtered count reports the decoding error instead of returning a partial total of 1.
    ASSERT_FALSE(filtered);
    EXPECT_EQ(filtered.error().kind(), EngineError::Kind::Codec);

    // A find drops the malformed record and still returns the good one, whichever way the tier is
    // set.
    for (bool on : {false, true}) {
        auto found = find_by_property(db(), find_query("n", "5", kOpen), tier(on), unix_micros_now());
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0].header.rid, good);
    }
}

TEST_F(CountFindTest, FindsMatchTheLiveRecordsThroughIndexAndWalk) {
    fill_random(400);
    const RamTierSettings off = tier(false);
    // The horizon is 10 microseconds, not days. With now at kOpen the cutoff becomes kOpen - 10,
    // far beyond the as_of values below, which forces the walk.
    const RamTierSettings on = tier(true, 10);
    for (RecordKind kind : {RecordKind::Node, RecordKind::Episode}) {
        // Time 1000 is past the last possible end of 159, so only open records remain there.
        for (int64_t as_of : {int64_t{20}, int64_t{70}, int64_t{1000}}) {
            for (std::string value : {"red", "1", "1.5", "blue", "none"}) {
                std::vector<Rid> expected;
                for (const auto& m : models_)
                    if (!m.deleted && m.kind == kind && m.visible(as_of) && has_text(m, "colour", value))
                        expected.push_back(m.rid);
                // Only the expected list is sorted. The engine's list is compared as it comes, so
                // both sources must also return rows in ascending rid order.
                std::sort(expected.begin(), expected.end());

                FindByPropertyQuery q = find_query("colour", value, as_of, kind);
                // Tier off: the index. Tier on with the cutoff past every as_of used: the walk.
                ASSERT_EQ(choose_find_source(q, off, 1000), FindSource::PropertyIndex);
                ASSERT_EQ(choose_find_source(q, on, kOpen), FindSource::RecordWalk);
                for (const auto& [settings, now] : {std::pair{off, int64_t{1000}}, std::pair{on, kOpen}}) {
                    auto found = find_by_property(db(), q, settings, now);
                    ASSERT_TRUE(found) << found.error().text();
                    std::vector<Rid> got;
                    for (const auto& r : *found) got.push_back(r.header.rid);
                    EXPECT_EQ(got, expected) << value << " as_of " << as_of;

                    // With a limit of 1 the row must be the lowest rid, not just some matching
                    // record.
                    q.limit = 1;
                    auto first = find_by_property(db(), q, settings, now);
                    ASSERT_TRUE(first);
                    ASSERT_EQ(first->size(), std::min<size_t>(1, expected.size()));
                    if (!expected.empty()) {
                        EXPECT_EQ((*first)[0].header.rid, expected[0]);
                    }
                    // The query object is reused for the second source. Zero means no limit, and
                    // without this reset the walk would return one row at most.
                    q.limit = 0;
                }
            }
        }
    }
}

TEST_F(CountFindTest, FindByKeyTextExtrasAndProjection) {
    Rid a = put(RecordKind::Node, {prop("n", int64_t{42}), prop("flag", true), prop("gone", NullValue{})}, 0, kOpen,
                bytes_of("body-a"));
    Rid b = put(RecordKind::Node, {prop("n", std::string("42")), prop("flag", false)});
    // 420 begins with the text 42, so this record catches a prefix match; the edge after it
    // catches a find that ignores the kind.
    put(RecordKind::Node, {prop("n", int64_t{420})});
    put(RecordKind::Edge, {prop("n", int64_t{42})});

    // ASSERT cannot be used in a lambda that returns a value, so a failed find is recorded by
    // EXPECT and becomes an empty list.
    auto find = [&](FindByPropertyQuery q) {
        auto r = find_by_property(db(), q, tier(false), unix_micros_now());
        EXPECT_TRUE(r);
        return r.value_or(std::vector<StoredRecord>{});
    };
    auto rids = [](const std::vector<StoredRecord>& rs) {
        std::vector<Rid> out;
        for (const auto& r : rs) out.push_back(r.header.rid);
        return out;
    };

    auto with = [](FindByPropertyQuery q, std::vector<std::pair<std::string, Bytes>> extras,
                   std::vector<std::string> projection) {
        q.extra_predicates = std::move(extras);
        q.projection = std::move(projection);
        return q;
    };
    EXPECT_EQ(rids(find(find_query("n", "42"))), (std::vector<Rid>{a, b}));
    EXPECT_EQ(rids(find(find_query("flag", "true"))), (std::vector<Rid>{a}));
    EXPECT_EQ(rids(find(find_query("gone", ""))), (std::vector<Rid>{a}));
    // Extra predicates narrow the main match: "n" as 42 gives a and b, and requiring flag to be
    // false leaves b.
    EXPECT_EQ(rids(find(with(find_query("n", "42"), {{"flag", bytes_of("false")}}, {}))), (std::vector<Rid>{b}));
    EXPECT_TRUE(find(with(find_query("n", "42"), {{"zz", {}}}, {})).empty());

    auto whole = find(find_query("flag", "true"));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].body, bytes_of("body-a"));
    EXPECT_EQ(whole[0].properties.size(), 3u);

    // The projection asks for "gone" before "n", yet the properties come back in stored order. The
    // body is kept in full, as projection affects properties only.
    auto projected = find(with(find_query("flag", "true"), {}, {"gone", "n"}));
    ASSERT_EQ(projected.size(), 1u);
    EXPECT_EQ(projected[0].properties, (std::vector<TypedProperty>{prop("n", int64_t{42}), prop("gone", NullValue{})}));
    EXPECT_EQ(projected[0].body, bytes_of("body-a"));

    // Projecting a name the record lacks still returns the record, with no properties, so
    // projection never acts as a filter.
    auto nothing = find(with(find_query("flag", "true"), {}, {"other"}));
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_TRUE(nothing[0].properties.empty());
}

TEST_F(CountFindTest, TimeScopesSelectByWindow) {
    Rid early = put(RecordKind::Node, {prop("k", int64_t{1})}, 10, 20);
    Rid late = put(RecordKind::Node, {prop("k", int64_t{1})}, 30, kOpen);

    auto find = [&](TimeScope scope, int64_t as_of) {
        FindByPropertyQuery q = find_query("k", "1", as_of);
        q.time_scope = scope;
        auto r = find_by_property(db(), q, tier(false), unix_micros_now());
        EXPECT_TRUE(r);
        std::vector<Rid> out;
        for (const auto& s : r.value_or(std::vector<StoredRecord>{})) out.push_back(s.header.rid);
        return out;
    };
    using K = TimeScope::Kind;
    EXPECT_EQ(find({K::NotGiven, 0, 0}, kOpen), (std::vector<Rid>{late}));
    EXPECT_EQ(find({K::AsOf, 0, 0}, 15), (std::vector<Rid>{early}));
    EXPECT_EQ(find({K::AsOf, 0, 0}, 20), (std::vector<Rid>{}));  // invalid_at is exclusive
    // The two windows share no instant, so getting both records back proves that the scope decides
    // here and not as_of.
    EXPECT_EQ(find({K::AllTime, 0, 0}, 0), (std::vector<Rid>{early, late}));
    // Overlap treats both its ends as inclusive, so a range starting at 20 still takes the record
    // that ended at 20, although the as-of find at 20 above does not.
    EXPECT_EQ(find({K::Overlap, 20, 25}, 0), (std::vector<Rid>{early}));  // invalid_at >= from
    EXPECT_EQ(find({K::Overlap, 21, 30}, 0), (std::vector<Rid>{late}));   // valid_at <= to
    EXPECT_EQ(find({K::Overlap, 0, 100}, 0), (std::vector<Rid>{early, late}));
}

TEST_F(CountFindTest, ValuesTheIndexCannotHoldAreFoundByTheWalk) {
    // The lengths sit on either side of the index limit of 256 bytes: 300 must go to the walk, 256
    // still fits the index. The tier is off, so age plays no part in the choice.
    const std::string long_text(300, 'x');
    const std::string edge_text(256, 'y');
    Rid longer = put(RecordKind::Node, {prop("doc", long_text)});
    Rid at_limit = put(RecordKind::Node, {prop("doc", edge_text)});

    for (const auto& [text, rid] : {std::pair{long_text, longer}, std::pair{edge_text, at_limit}}) {
        auto found = find_by_property(db(), find_query("doc", text), tier(false), unix_micros_now());
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1u) << text.size();
        EXPECT_EQ((*found)[0].header.rid, rid);
    }
}

// A record the maintenance prune dropped as cold goes back into the property index when a time
// tombstone makes it live again (one at a time or in a batch): the find agrees with a filtered
// count, after a kill and after a clean restart too.
TEST_F(CountFindTest, ARecordMadeLiveAgainIsFoundAgain) {
    const int64_t now = unix_micros_now();
    const int64_t long_ago = now - 20 * kMicrosPerDay;
    const std::vector<TypedProperty> red = {prop("colour", std::string("red"))};
    // This record is never ended, so the prune must leave it alone; it is the third match in the
    // counts below.
    put(RecordKind::Node, red);
    Rid single = put(RecordKind::Node, red);
    Rid batched = put(RecordKind::Node, red);
    ASSERT_TRUE(tombstone_at_batch(db(), std::vector<TombstoneItem>{{single, long_ago}, {batched, long_ago}}));
    // Both ends lie 20 days back, before the 15-day cutoff, so exactly these two entries go.
    // Checking the number matters: if nothing were pruned, the later finds would pass without
    // proving that entries are put back.
    EXPECT_EQ(prune_property_index(db(), now - kDefaultHotHorizonDays * kMicrosPerDay), 2u);

    // Moving the end to kOpen reopens the window. The single and batch calls are separate entry
    // points, and each has to restore the index entry.
    ASSERT_TRUE(tombstone_at(db(), single, kOpen));
    ASSERT_TRUE(tombstone_at_batch(db(), std::vector<TombstoneItem>{{batched, kOpen}}));
    // The filtered count scans the records while a find at kOpen uses the index even with the tier
    // on, so equal sizes mean the two sources agree.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        CountQuery q{.filter = PropertyFilter{"colour", std::string("red")}, .as_of = kOpen, .kind = RecordKind::Node};
        auto counted = count_records(db(), q);
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->count, 3u);
        auto found = find_by_property(db(), find_query("colour", "red"), tier(true), unix_micros_now());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size(), counted->count);
    };
    check("at once");
    close_and_reopen();
    check("after a clean restart");
    reopen();
    check("after a kill");
}

TEST(FindSourceTest, CandidateSourceRule) {
    // A fixed clock keeps the cases exact: now is day 100, the cutoff is day 85, and the two
    // sample times below are days 80 and 90.
    const int64_t now = 100 * kMicrosPerDay;
    const RamTierSettings on = tier(true);  // 15-day horizon
    const RamTierSettings off = tier(false);
    using K = TimeScope::Kind;
    struct Case {
        const char* what;
        RamTierSettings tier;
        TimeScope scope;
        int64_t as_of;
        size_t value_len;
        size_t name_len;
        FindSource expected;
    };
    const int64_t days20 = now - 20 * kMicrosPerDay, days10 = now - 10 * kMicrosPerDay;
    // With the tier on, a time strictly before the cutoff needs the walk, and the cutoff itself
    // still uses the index. Overlap is judged by the start of its range, not by as_of, and all
    // time counts as old. With the tier off age is ignored, but a value over 256 bytes or a name
    // of 65536 bytes forces the walk under either setting's age rule.
    const Case cases[] = {
        {"latest", on, {K::NotGiven, 0, 0}, kOpen, 3, 1, FindSource::PropertyIndex},
        {"20 days ago", on, {K::NotGiven, 0, 0}, days20, 3, 1, FindSource::RecordWalk},
        {"20 days ago, as-of marker", on, {K::AsOf, 0, 0}, days20, 3, 1, FindSource::RecordWalk},
        {"10 days ago", on, {K::AsOf, 0, 0}, days10, 3, 1, FindSource::PropertyIndex},
        {"at the cutoff", on, {K::AsOf, 0, 0}, now - 15 * kMicrosPerDay, 3, 1, FindSource::PropertyIndex},
        {"tier off, old", off, {K::AsOf, 0, 0}, days20, 3, 1, FindSource::PropertyIndex},
        {"overlap from recent", on, {K::Overlap, days10, now}, days20, 3, 1, FindSource::PropertyIndex},
        {"overlap from old", on, {K::Overlap, days20, now}, kOpen, 3, 1, FindSource::RecordWalk},
        {"all time", on, {K::AllTime, 0, 0}, kOpen, 3, 1, FindSource::RecordWalk},
        {"all time, tier off", off, {K::AllTime, 0, 0}, kOpen, 3, 1, FindSource::PropertyIndex},
        {"value of 256 bytes", off, {K::NotGiven, 0, 0}, kOpen, 256, 1, FindSource::PropertyIndex},
        {"value of 257 bytes", off, {K::NotGiven, 0, 0}, kOpen, 257, 1, FindSource::RecordWalk},
        {"value of 257 bytes, tier on", on, {K::NotGiven, 0, 0}, kOpen, 257, 1, FindSource::RecordWalk},
        {"name too long to persist", off, {K::NotGiven, 0, 0}, kOpen, 3, 65536, FindSource::RecordWalk},
    };
    for (const auto& c : cases) {
        // Only the lengths matter to the choice, so name and value are filler built to size.
        FindByPropertyQuery q = find_query(std::string(c.name_len, 'n'), std::string(c.value_len, 'v'), c.as_of);
        q.time_scope = c.scope;
        EXPECT_EQ(choose_find_source(q, c.tier, now), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace orvanel::engine::testing
