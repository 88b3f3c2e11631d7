// One table of cases run through the Engine interface against both engines: the file-backed
// engine over a temporary data folder and the in-memory engine. Rids are whatever each create
// returns; where the engines answer differently by design, a case states each engine's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/record_query.h"
#include "engine/episode_rows.h"
#include "engine/live_count.h"
#include "engine/memory/mock_engine.h"
#include "fixture.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace orvanel {
inline void PrintTo(Rid rid, std::ostream* os) {
    *os << rid.to_string();
}
inline void PrintTo(U128 id, std::ostream* os) {
    *os << "(" << id.low << ", " << id.high << ")";
}
}  // namespace orvanel

namespace orvanel::engine {
namespace {

enum class Which { File, Memory };

using ::orvanel::testing::bytes_of;

RecordHeader header(RecordKind kind, int64_t valid_at = 1000, int64_t invalid_at = kOpenInvalidAt) {
    RecordHeader h;
    h.kind = kind;
    h.valid_at = valid_at;
    h.invalid_at = invalid_at;
    return h;
}

std::vector<float> unit(size_t dims, size_t axis, float tilt = 0) {
    std::vector<float> v(dims, 0.0f);
    v[axis % dims] = 1.0f;
    v[(axis + 1) % dims] = tilt;
    return v;
}

class Conformance : public ::testing::TestWithParam<Which> {
protected:
    void SetUp() override {
        if (file()) {
            files_ = std::make_unique<testing::EngineFixture>();
            // The boot's deferred vector recovery of the fresh folder runs beside the test.
            engine = files_->boot_ok();
        } else {
            engine = std::make_shared<MockEngine>();
        }
    }

    bool file() const { return GetParam() == Which::File; }

    Rid create(RecordHeader h, std::vector<TypedProperty> props = {}, Bytes body = bytes_of("body")) {
        auto rid = engine->create_record_with_properties(CreateRecordInput{std::move(body), std::move(props), h, 0});
        EXPECT_TRUE(rid.has_value()) << rid.error().display();
        return rid.value_or(Rid());
    }
    Rid node(std::vector<TypedProperty> props, int64_t valid_at = 1000, int64_t invalid_at = kOpenInvalidAt) {
        return create(header(RecordKind::Node, valid_at, invalid_at), std::move(props));
    }
    uint64_t counter(RecordKind kind) {
        auto c = engine->count_records(CountQuery{std::nullopt, 0, kind});
        EXPECT_EQ(c->source, CountSource::Counter);
        return c->count;
    }
    std::vector<Rid> found(FindByPropertyQuery q) {
        std::vector<Rid> out;
        const auto records = engine->find_by_property(std::move(q)).value();
        for (const auto& r : records) out.push_back(r.header.rid);
        return out;
    }
    FindByPropertyQuery find_query(std::string name, std::string value, RecordKind kind = RecordKind::Node) {
        FindByPropertyQuery q;
        q.property_name = std::move(name);
        q.property_value = bytes_of(value);
        q.kind = kind;
        return q;
    }
    std::vector<Rid> searched(std::vector<float> query, uint32_t k, int64_t as_of = kLatestAsOf) {
        std::vector<Rid> out;
        const auto hits = engine->ann_search(std::move(query), k, as_of).value();
        for (const AnnHit& h : hits) out.push_back(Rid(h.id));
        return out;
    }
    RecordEpisodeOutcome record(std::string actor, std::vector<Rid> subjects, U128 parent = {}, uint8_t intent = 1) {
        EpisodeInput in;
        in.actor = std::move(actor);
        in.subject_rids = std::move(subjects);
        in.parent = parent;
        in.intent = intent;
        return engine->record_episode(std::move(in)).value();
    }
    std::vector<U128> chain(U128 start, std::optional<U128> end = {}, uint32_t limit = 0) {
        std::vector<U128> out;
        const auto rows = engine->get_episode_chain(EpisodeChainQuery{start, end, limit}).value();
        for (const auto& e : rows) out.push_back(e.id);
        return out;
    }

    std::unique_ptr<testing::EngineFixture> files_;  // outlives the engine over its folder
    std::shared_ptr<Engine> engine;
};

INSTANTIATE_TEST_SUITE_P(Engines, Conformance, ::testing::Values(Which::File, Which::Memory),
                         [](const auto& info) { return info.param == Which::File ? "File" : "Memory"; });

// ---- the same answers ----------------------------------------------------------------------

TEST_P(Conformance, CountsAtEveryTimeEqualABruteForceScan) {
    struct Made {
        RecordHeader h;
        Rid rid;
    };
    std::vector<Made> made;
    const std::vector<int64_t> starts{100, 200, 300};
    const std::vector<int64_t> ends{kOpenInvalidAt, 250, 400};
    for (RecordKind kind : {RecordKind::Node, RecordKind::Episode})
        for (int64_t v : starts)
            for (int64_t i : ends) made.push_back({header(kind, v, i), create(header(kind, v, i))});
    // A deleted record is counted nowhere.
    ASSERT_TRUE(engine->delete_record(made[1].rid));
    made.erase(made.begin() + 1);

    for (RecordKind kind : {RecordKind::Node, RecordKind::Episode}) {
        // The counter counts the records whose validity has no end: what the latest time sees.
        const auto open = std::count_if(made.begin(), made.end(),
                                        [&](const Made& m) { return m.h.kind == kind && counted_as_live(m.h); });
        EXPECT_EQ(counter(kind), static_cast<uint64_t>(open));
        for (int64_t t : {int64_t{99}, int64_t{100}, int64_t{199}, int64_t{200}, int64_t{249}, int64_t{250},
                          int64_t{300}, int64_t{399}, int64_t{400}, kLatestAsOf}) {
            SCOPED_TRACE(t);
            const auto expected = std::count_if(made.begin(), made.end(),
                                                [&](const Made& m) { return m.h.kind == kind && m.h.visible_at(t); });
            auto c = engine->count_records(CountQuery{std::nullopt, t, kind});
            ASSERT_TRUE(c.has_value());
            EXPECT_EQ(c->count, static_cast<uint64_t>(expected));
            EXPECT_EQ(c->source, CountSource::Scan);
        }
    }
}

TEST_P(Conformance, CountsCompareTypedValuesFindsCompareKeyText) {
    const Rid int5 = node({{"n", int64_t{5}}});
    const Rid text5 = node({{"n", std::string("5")}});
    const Rid half = node({{"f", 2.5}, {"b", true}});
    const Rid one = node({{"f", 1.0}, {"z", NullValue{}}});
    node({});

    struct CountCase {
        std::string key;
        TypedValue value;
        uint64_t count;
    };
    for (const CountCase& c : {CountCase{"n", int64_t{5}, 1}, CountCase{"n", std::string("5"), 1},
                               CountCase{"n", 5.0, 0}, CountCase{"f", 2.5, 1}, CountCase{"b", true, 1},
                               CountCase{"z", NullValue{}, 1}, CountCase{"missing", int64_t{5}, 0}}) {
        SCOPED_TRACE(c.key);
        auto got = engine->count_records(CountQuery{PropertyFilter{c.key, c.value}, 0, RecordKind::Node});
        EXPECT_EQ(got->count, c.count);
        EXPECT_EQ(got->source, CountSource::Scan);
    }

    struct FindCase {
        std::string key, text;
        std::vector<Rid> rids;
    };
    for (const FindCase& c :
         {FindCase{"n", "5", {int5, text5}}, FindCase{"f", "2.5", {half}}, FindCase{"f", "1", {one}},
          FindCase{"f", "1.0", {}}, FindCase{"b", "true", {half}}, FindCase{"z", "", {one}}, FindCase{"N", "5", {}}}) {
        SCOPED_TRACE(c.key + "=" + c.text);
        EXPECT_EQ(found(find_query(c.key, c.text)), c.rids);
    }
    EXPECT_TRUE(found(find_query("n", "5", RecordKind::Edge)).empty());
}

TEST_P(Conformance, FindTimeScopesAndLimits) {
    const Rid early_open = node({{"k", std::string("v")}}, 100);
    const Rid ended = node({{"k", std::string("v")}}, 100, 200);
    const Rid late = node({{"k", std::string("v")}}, 500);
    std::vector<Rid> more;
    for (int i = 0; i < 3; ++i) more.push_back(node({{"k", std::string("v")}}, 600));

    auto scoped = [&](TimeScope::Kind kind, int64_t as_of, int64_t from = 0, int64_t to = 0) {
        auto q = find_query("k", "v");
        q.time_scope = TimeScope{kind, from, to};
        q.as_of = as_of;
        return found(q);
    };
    EXPECT_EQ(scoped(TimeScope::Kind::AsOf, 150), (std::vector<Rid>{early_open, ended}));
    EXPECT_EQ(scoped(TimeScope::Kind::NotGiven, 200), (std::vector<Rid>{early_open}));
    // Overlap: valid_at <= to and invalid_at >= from, both ends included.
    EXPECT_EQ(scoped(TimeScope::Kind::Overlap, kLatestAsOf, 200, 500), (std::vector<Rid>{early_open, ended, late}));
    EXPECT_EQ(scoped(TimeScope::Kind::Overlap, kLatestAsOf, 201, 499), (std::vector<Rid>{early_open}));
    EXPECT_EQ(scoped(TimeScope::Kind::AllTime, 0).size(), 6u);

    auto limited = find_query("k", "v");
    limited.limit = 2;
    EXPECT_EQ(found(limited), (std::vector<Rid>{early_open, late}));  // the lowest rids that match
}

TEST_P(Conformance, TruncateAndDeleteByPropertyRemoveAndCount) {
    const Rid red = node({{"colour", std::string("red")}});
    node({{"colour", std::string("red")}}, 100, 200);  // ended long ago: deleted all the same
    node({{"colour", std::string("blue")}});
    const Rid red_episode = create(header(RecordKind::Episode), {{"colour", std::string("red")}});

    EXPECT_EQ(engine->delete_by_property(DeleteByPropertyQuery{"colour", "red", RecordKind::Node}).value(), 2u);
    EXPECT_FALSE(engine->lookup_by_rid(red).value().has_value());
    EXPECT_TRUE(engine->lookup_by_rid(red_episode).value().has_value());
    EXPECT_EQ(counter(RecordKind::Node), 1u);
    EXPECT_EQ(engine->delete_by_property(DeleteByPropertyQuery{"colour", "red", RecordKind::Node}).value(), 0u);

    EXPECT_EQ(engine->truncate_kind(RecordKind::Node).value(), 1u);
    EXPECT_EQ(engine->truncate_kind(RecordKind::Node).value(), 0u);
    EXPECT_EQ(engine->truncate_kind(RecordKind::Edge).value(), 0u);
    EXPECT_EQ(counter(RecordKind::Node), 0u);
    EXPECT_EQ(counter(RecordKind::Episode), 1u);
    EXPECT_EQ(engine->count_records(CountQuery{std::nullopt, kLatestAsOf, RecordKind::Node})->count, 0u);
}

TEST_P(Conformance, CreatesIgnoreTheHeaderRidAndKeepBodiesWhole) {
    RecordHeader h = header(RecordKind::Node, 7, 9);
    h.rid = Rid(12345);
    h.episode_id = 3;
    h.schema_ver = 2;
    const Bytes magic_body{0xFE, 0xED, 0xBE, 0xEF, 0, 0, 0, 0, 1};
    for (const std::vector<TypedProperty>& props :
         {std::vector<TypedProperty>{}, std::vector<TypedProperty>{{"a", int64_t{1}}}}) {
        const Rid rid = create(h, props, magic_body);
        EXPECT_NE(rid, Rid(12345));
        auto got = engine->lookup_by_rid(rid).value();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->body, magic_body);
        EXPECT_EQ(got->properties, props);
        EXPECT_EQ(got->header.rid, rid);
        EXPECT_EQ(
            (std::tuple{got->header.valid_at, got->header.invalid_at, got->header.episode_id, got->header.schema_ver}),
            (std::tuple{int64_t{7}, int64_t{9}, uint32_t{3}, uint16_t{2}}));
    }
    auto plain = engine->create_record(header(RecordKind::Node), magic_body);
    EXPECT_EQ(engine->lookup_by_rid(*plain).value()->body, magic_body);
    auto bulk = engine->bulk_insert(
        {RecordInput{header(RecordKind::Node), bytes_of("a")}, RecordInput{header(RecordKind::Node), bytes_of("b")}});
    ASSERT_TRUE(bulk.has_value());
    ASSERT_EQ(bulk->size(), 2u);
    EXPECT_EQ(engine->lookup_by_rid((*bulk)[1]).value()->body, bytes_of("b"));
    EXPECT_EQ(counter(RecordKind::Node), 3u);  // the two created with an end are not counted
}

TEST_P(Conformance, ADoubleDeleteLowersTheCountOnce) {
    const Rid a = node({});
    node({});
    ASSERT_TRUE(engine->delete_record(a));
    (void)engine->delete_record(a);  // the second answer differs by engine (see below)
    EXPECT_EQ(counter(RecordKind::Node), 1u);
    EXPECT_FALSE(engine->lookup_by_rid(a).value().has_value());
    auto update = engine->update_record(a, bytes_of("x"));
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().display(), "record not found: " + a.to_string());
}

TEST_P(Conformance, SearchFindsLiveVectorsNearestFirstAndNeverDeletedOnes) {
    auto out = engine->bulk_create_vector_blobs({
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("a"), unit(64, 0)},
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("b"), unit(64, 0, 0.5f)},
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("c"), unit(64, 9)},
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("empty"), {}},
        VectorBlobInput{header(RecordKind::VectorBlob, 100, 200), bytes_of("ended"), unit(64, 0, 0.1f)},
    });
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->rids.size(), 4u);
    EXPECT_EQ(out->failures, (std::vector<BulkCreateRefusal>{{3, "vector payload must be non-empty"}}));
    const Rid a = out->rids[0], b = out->rids[1], c = out->rids[2], ended = out->rids[3];

    EXPECT_EQ(searched(unit(64, 0), 2), (std::vector<Rid>{a, b}));
    EXPECT_EQ(searched(unit(64, 0), 10), (std::vector<Rid>{a, b, c}));  // the ended one is not visible now
    EXPECT_EQ(searched(unit(64, 0), 1, 150), (std::vector<Rid>{ended}));
    EXPECT_TRUE(searched(unit(64, 0), 0).empty());

    ASSERT_TRUE(engine->delete_record(a));
    EXPECT_EQ(searched(unit(64, 0), 10), (std::vector<Rid>{b, c}));
    ASSERT_EQ(engine->truncate_kind(RecordKind::VectorBlob).value(), 3u);
    EXPECT_TRUE(searched(unit(64, 0), 10).empty());
}

TEST_P(Conformance, EmbeddingsAttachToLiveRecordsOnly) {
    const Rid live = node({});
    const Rid gone = node({});
    ASSERT_TRUE(engine->delete_record(gone));
    auto out = engine->bulk_attach_embeddings({EmbeddingInput{live, unit(64, 3)}, EmbeddingInput{gone, unit(64, 3)},
                                               EmbeddingInput{Rid(999'999), unit(64, 3)}, EmbeddingInput{live, {}}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->inserted, 1u);
    EXPECT_EQ(out->missing, (std::vector<Rid>{gone, Rid(999'999), live}));
    EXPECT_EQ(searched(unit(64, 3), 5), (std::vector<Rid>{live}));
}

// A NaN or infinite component scores NaN against everything: such an item is refused on its
// own, and the vector it would have replaced stays searchable.
TEST_P(Conformance, NonFiniteVectorsAreRefusedPerItem) {
    auto poisoned = [](size_t at, float value) {
        auto v = unit(64, 0);
        v[at] = value;
        return v;
    };
    auto out = engine->bulk_create_vector_blobs({
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("nan"), poisoned(5, std::nanf(""))},
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("ok"), unit(64, 0)},
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("inf"), poisoned(63, -INFINITY)},
    });
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->rids.size(), 1u);
    EXPECT_EQ(out->failures, (std::vector<BulkCreateRefusal>{{0, "vector component 5 is not finite"},
                                                             {2, "vector component 63 is not finite"}}));
    const Rid ok = out->rids[0];
    auto attached = engine->bulk_attach_embeddings(
        {EmbeddingInput{ok, poisoned(0, INFINITY)}, EmbeddingInput{ok, poisoned(1, std::nanf(""))}});
    ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(attached->inserted, 0u);
    EXPECT_EQ(attached->missing, (std::vector<Rid>{ok, ok}));
    auto hits = engine->ann_search(unit(64, 0), 5, kLatestAsOf).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, ok.raw());
    EXPECT_FALSE(std::isnan(hits[0].distance));
}

TEST_P(Conformance, ChainsFollowParentsAndStopAtACycle) {
    const auto a = record("alice", {Rid(1)});
    const auto b = record("bob", {Rid(2)}, a.id);
    const auto c = record("carol", {}, b.id);
    EXPECT_EQ(chain(c.id), (std::vector<U128>{c.id, b.id, a.id}));
    EXPECT_EQ(chain(c.id, b.id), (std::vector<U128>{c.id, b.id}));
    EXPECT_EQ(chain(c.id, {}, 2), (std::vector<U128>{c.id, b.id}));
    EXPECT_EQ(chain(b.id, c.id), (std::vector<U128>{b.id, a.id}));
    EXPECT_TRUE(chain(U128{999, 0}).empty());

    auto rows = engine->get_episode_chain(EpisodeChainQuery{b.id, {}, 0}).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ((std::tuple{rows[0].parent, rows[0].actor, rows[0].subject_rids, rows[0].record_trailer}),
              (std::tuple{a.id, std::string("bob"), std::vector<Rid>{Rid(2)}, uint64_t{0}}));

    // Both engines number these episodes 4 and 5 (low half) with an empty payload, so a parent
    // can be named before it exists: x's parent is y, y's parent is x.
    const U128 y_id{5, 0};
    const auto x = record("x", {}, y_id);
    const auto y = record("y", {}, x.id);
    ASSERT_EQ(y.id, y_id);
    EXPECT_EQ(chain(x.id), (std::vector<U128>{x.id, y.id}));
}

TEST_P(Conformance, EpisodeQueryPagesInIdOrder) {
    for (int i = 0; i < 5; ++i) record(i % 2 ? "odd" : "even", {Rid(100), Rid(200)});
    record("other", {Rid(300)});

    episode::EpisodeQuery q;
    q.predicate.touched_rids = {200, 100};
    q.limit = 3;
    auto first = engine->query_episodes(q).value();
    ASSERT_EQ(first.rows.size(), 3u);
    ASSERT_TRUE(first.next_after.has_value());
    q.after = *first.next_after;
    auto second = engine->query_episodes(q).value();
    ASSERT_EQ(second.rows.size(), 2u);
    EXPECT_FALSE(second.next_after.has_value());
    std::vector<U128> ids;
    for (const auto& page : {first, second})
        for (const auto& r : page.rows) ids.push_back(r.id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    auto listed = engine->stream_episodes(episode::EpisodeStreamFilter{.actor = "odd"}).value();
    EXPECT_EQ(listed.size(), 2u);
}

// A page read in chunks gives today's whole page: the rows of the sorted match after the
// position, cut at the page size, and the position of the next page when more follow.
TEST_P(Conformance, EpisodeQueryPagesReadInChunksAreTheWholePage) {
    std::vector<U128> all;
    for (int i = 0; i < 150; ++i) all.push_back(record(std::string(i % 7 + 1, 'a'), {Rid(100)}).id);
    std::sort(all.begin(), all.end());
    auto chunked = [&](episode::EpisodeQuery q, ChunkBound bound) {
        auto reader = engine->open_episode_query(std::move(q)).value();
        EpisodePage page{{}, reader->next_after()};
        while (!reader->over()) {
            auto rows = reader->next(bound).value();
            EXPECT_FALSE(rows.empty());
            EXPECT_LE(rows.size(), bound.items);
            for (auto& r : rows) page.rows.push_back(std::move(r));
        }
        EXPECT_TRUE(reader->next(bound).value().empty());
        return page;
    };
    struct Case {
        uint32_t limit;
        size_t skip;  // rows already delivered: the cursor is the id of the last one
    };
    for (const Case c : {Case{1, 0},
                         {63, 0},
                         {64, 0},
                         {65, 0},
                         {150, 0},
                         {0, 0},
                         {64, 20},
                         {100, 20},
                         {200, 20},
                         {130, 20},
                         {5, 149},
                         {5, 150}}) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " after " << c.skip);
        episode::EpisodeQuery q;
        q.predicate.touched_rids = {100};
        q.limit = c.limit;
        if (c.skip) q.after = all[c.skip - 1];
        const size_t size = c.limit == 0 ? all.size() : std::min<size_t>(c.limit, all.size() - c.skip);
        const size_t end = std::min(all.size(), c.skip + size);
        const std::vector<U128> expected(all.begin() + c.skip, all.begin() + end);
        const std::optional<U128> next = end < all.size() ? std::optional(all[end - 1]) : std::nullopt;

        const EpisodePage whole = engine->query_episodes(q).value();
        for (const ChunkBound bound : {ChunkBound{64}, ChunkBound{64, 10}}) {
            const EpisodePage page = chunked(q, bound);
            EXPECT_EQ(page, whole);
            std::vector<U128> ids;
            for (const auto& r : page.rows) ids.push_back(r.id);
            EXPECT_EQ(ids, expected);
            EXPECT_EQ(page.next_after, next);
        }
    }
}

// The page is fixed at the open: episodes recorded while it is read in chunks are not on it,
// nor does its cursor move; they come on the next page.
TEST_P(Conformance, EpisodeQueryChunksUnderConcurrentRecordsKeepThePageOfTheOpen) {
    for (int i = 0; i < 100; ++i) record("early", {Rid(7)});
    episode::EpisodeQuery q;
    q.predicate.touched_rids = {7};
    q.limit = 120;
    const EpisodePage at_open = engine->query_episodes(q).value();
    ASSERT_EQ(at_open.rows.size(), 100u);
    auto reader = engine->open_episode_query(q).value();
    EpisodePage page{{}, reader->next_after()};
    std::vector<U128> late;
    while (!reader->over()) {
        auto rows = reader->next(ChunkBound{16}).value();
        for (auto& r : rows) page.rows.push_back(std::move(r));
        for (int i = 0; i < 10; ++i) late.push_back(record("late", {Rid(7)}).id);
    }
    EXPECT_EQ(page, at_open);
    EXPECT_FALSE(page.next_after);

    // A page cut before the records ends where it did at the open; the late ones follow.
    q.limit = 50;
    reader = engine->open_episode_query(q).value();
    const U128 cut = reader->next_after().value();
    EXPECT_EQ(cut, at_open.rows[49].id);
    while (!reader->over()) {
        ASSERT_TRUE(reader->next(ChunkBound{16}).has_value());
        late.push_back(record("late", {Rid(7)}).id);
    }
    q.after = cut;
    q.limit = 0;
    const EpisodePage rest = engine->query_episodes(q).value();
    ASSERT_EQ(rest.rows.size(), 50 + late.size());
    for (size_t i = 0; i < late.size(); ++i) EXPECT_EQ(rest.rows[50 + i].id, late[i]);
}

// ---- where the engines differ ----------------------------------------------------------------

TEST_P(Conformance, RecordIdsAndUpdates) {
    const Rid edge_seg = create(header(RecordKind::EdgeSegment));
    const Rid n = node({}, 5);
    if (file()) {
        EXPECT_EQ((std::pair{edge_seg.bucket(), n.bucket()}), (std::pair{uint16_t{3}, uint16_t{1}}));
    } else {
        EXPECT_EQ((std::pair{edge_seg, n}), (std::pair{Rid(1), Rid(2)}));  // one space, from 1
    }
    ASSERT_TRUE(engine->update_record(n, bytes_of("new")));
    auto got = engine->lookup_by_rid(n).value();
    EXPECT_EQ(got->body, bytes_of("new"));
    if (file()) {
        EXPECT_GT(got->header.valid_at, 5);  // the new version starts now
    } else {
        EXPECT_EQ(got->header.valid_at, 5);  // the header stays
    }
    auto unknown = engine->delete_record(Rid(uint64_t{1} << 40));
    EXPECT_EQ(unknown.has_value(), !file());
}

TEST_P(Conformance, DatabasesAndTransactions) {
    EXPECT_EQ(engine->list_databases().value(), std::vector<std::string>{"default"});
    ASSERT_TRUE(engine->create_database("side"));
    auto again = engine->create_database("side");
    auto absent_drop = engine->drop_database("none");
    EXPECT_EQ(again.has_value(), !file());
    EXPECT_EQ(absent_drop.has_value(), !file());
    auto names = engine->list_databases().value();
    if (file()) std::sort(names.begin(), names.end());  // the registry has no order; the list keeps insertion's
    EXPECT_EQ(names, (std::vector<std::string>{"default", "side"}));
    EXPECT_EQ(engine->create_database("").has_value(), !file());

    EXPECT_EQ(engine->begin_transaction().value(), 1u);
    auto second = engine->begin_transaction();
    EXPECT_EQ(second.has_value(), !file());
    node({});
    EXPECT_EQ(counter(RecordKind::Node), file() ? 0u : 1u);  // held until commit, or written at once
    ASSERT_TRUE(engine->commit_transaction());
    EXPECT_EQ(counter(RecordKind::Node), 1u);
    ASSERT_TRUE(engine->rollback_transaction());

    if (!file()) {
        ASSERT_TRUE(engine->drop_database("default"));
        ASSERT_TRUE(engine->drop_database(""));
        ASSERT_TRUE(engine->drop_database("side"));
        EXPECT_TRUE(engine->list_databases().value().empty());
        node({});  // records belong to no database
        EXPECT_EQ(counter(RecordKind::Node), 2u);
    }
}

TEST_P(Conformance, TimeTombstones) {
    const Rid a = node({});
    auto one = engine->tombstone_at(a, 2000);
    auto batch = engine->tombstone_at_batch({{a, 3000}, {Rid(999'999), 3000}});
    ASSERT_TRUE(batch.has_value());
    if (file()) {
        EXPECT_TRUE(one.value());
        EXPECT_EQ(*batch, std::vector<Rid>{Rid(999'999)});
        EXPECT_EQ(engine->lookup_by_rid(a).value()->header.invalid_at, 3000);
    } else {
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().display(), "not implemented");
        EXPECT_EQ(*batch, (std::vector<Rid>{a, Rid(999'999)}));
        EXPECT_EQ(engine->lookup_by_rid(a).value()->header.invalid_at, kOpenInvalidAt);
    }
}

TEST_P(Conformance, VectorTombstonesKindsDimensionsAndScores) {
    const Rid plain = create(header(RecordKind::VectorBlob));  // no vector
    auto made = engine->bulk_create_vector_blobs({
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("v"), unit(64, 0)},
        VectorBlobInput{header(RecordKind::Node), bytes_of("n"), unit(64, 0, 1.0f)},
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("short"), unit(3, 0)},
    });
    ASSERT_TRUE(made.has_value());
    const Rid v = made->rids[0];
    auto no_vector = engine->tombstone_vector_blob(plain);
    if (file()) {
        // Only VectorBlob items are made, and only vectors of the index's dimensions are found;
        // a tombstone deletes the record.
        EXPECT_EQ(made->rids.size(), 2u);
        ASSERT_EQ(made->failures.size(), 1u);
        EXPECT_EQ(made->failures[0].index, 1u);
        EXPECT_TRUE(searched(unit(3, 0), 5).empty());
        EXPECT_TRUE(no_vector.has_value());
        ASSERT_TRUE(engine->tombstone_vector_blob(v));
        EXPECT_FALSE(engine->lookup_by_rid(v).value().has_value());
    } else {
        // Any kind, any length; a tombstone keeps the record and lowers the counter once.
        ASSERT_EQ(made->rids.size(), 3u);
        EXPECT_EQ(searched(unit(3, 0), 5), std::vector<Rid>{made->rids[2]});
        ASSERT_FALSE(no_vector.has_value());
        EXPECT_EQ(no_vector.error().display(), "record not found: " + plain.to_string());
        const auto before = counter(RecordKind::VectorBlob);
        ASSERT_TRUE(engine->tombstone_vector_blob(v));
        ASSERT_TRUE(engine->tombstone_vector_blob(v));
        EXPECT_EQ(counter(RecordKind::VectorBlob), before - 1);
        EXPECT_TRUE(engine->lookup_by_rid(v).value().has_value());
        EXPECT_EQ(searched(unit(64, 0), 5), std::vector<Rid>{made->rids[1]});
        EXPECT_EQ(engine->bulk_attach_embeddings({EmbeddingInput{v, unit(64, 0)}})->missing, std::vector<Rid>{v});
        // Any length attaches, replacing the old vector.
        EXPECT_EQ(engine->bulk_attach_embeddings({EmbeddingInput{made->rids[1], unit(5, 0)}})->inserted, 1u);
        EXPECT_EQ(searched(unit(5, 0), 5), std::vector<Rid>{made->rids[1]});
    }
}

TEST_P(Conformance, ScoreSense) {
    auto made = engine->bulk_create_vector_blobs({
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("a"), unit(64, 0)},
        VectorBlobInput{header(RecordKind::VectorBlob), bytes_of("b"), unit(64, 1)},
    });
    auto hits = engine->ann_search(unit(64, 0), 2, kLatestAsOf).value();
    ASSERT_EQ(hits.size(), 2u);
    if (file()) {
        EXPECT_LT(hits[0].distance, hits[1].distance);  // a distance: lower is closer
    } else {
        EXPECT_EQ((std::pair{hits[0].distance, hits[1].distance}), (std::pair{1.0f, 0.0f}));  // a similarity
    }
}

TEST_P(Conformance, PropertiesOnVectorBlobsAndSegments) {
    for (RecordKind kind : {RecordKind::VectorBlob, RecordKind::EdgeSegment}) {
        auto rid = engine->create_record_with_properties(
            CreateRecordInput{bytes_of("x"), {{"k", int64_t{1}}}, header(kind), 0});
        EXPECT_EQ(rid.has_value(), !file());
        if (!file()) {
            EXPECT_EQ(engine->lookup_by_rid(*rid).value()->properties.size(), 1u);
        }
    }
}

TEST_P(Conformance, TraversalWalksAndTimelines) {
    const Rid start = node({{"p", int64_t{1}}}, 100);
    TraversalQuery walk;
    walk.start_rid = start;
    walk.max_hops = 2;
    walk.explain = true;
    walk.edge_types = {"knows"};
    walk.direction = Direction::Both;
    auto result = engine->traverse_walk(walk).value();
    ASSERT_TRUE(result.report.has_value());
    EXPECT_EQ(result.report->edge_types, std::vector<std::string>{"knows"});
    EXPECT_EQ(result.report->direction, Direction::Both);
    EXPECT_EQ(result.report->max_hops, file() ? 2u : 0u);
    EXPECT_EQ(result.report->scanned_total, file() ? result.report->edges_scanned : result.visits.size());

    auto timeline = engine->get_timeline(start, 100, 100);
    if (file()) {
        ASSERT_FALSE(timeline.has_value());
        EXPECT_EQ(timeline.error().kind(), EngineError::Kind::NotImplemented);
        return;
    }
    // No adjacency is kept: the start record alone, with its properties.
    ASSERT_EQ(result.visits.size(), 1u);
    EXPECT_EQ(result.visits[0].record.properties, (std::vector<TypedProperty>{{"p", int64_t{1}}}));
    EXPECT_EQ((std::pair{result.visits[0].depth, result.visits[0].via_edge}), (std::pair{0u, std::optional<Rid>()}));
    EXPECT_TRUE(engine->traverse(start, {}, kLatestAsOf, 10).value().empty());
    walk.start_rid = Rid(999'999);
    EXPECT_TRUE(engine->traverse_walk(walk).value().visits.empty());
    walk.start_rid = start;
    walk.min_hops = 1;
    auto none = engine->traverse_walk(walk).value();
    EXPECT_TRUE(none.visits.empty());
    EXPECT_TRUE(none.report.has_value());

    ASSERT_EQ(timeline.value().size(), 1u);
    EXPECT_TRUE(engine->get_timeline(start, 101, 200).value().empty());
    EXPECT_TRUE(engine->get_timeline(start, 0, 99).value().empty());
    EXPECT_TRUE(engine->get_timeline(Rid(999), INT64_MIN, INT64_MAX).value().empty());
    // The reply's digest is the BLAKE3 of the stored body, as b3sum computes it.
    const Bytes body = bytes_of(std::string(3000, 'q') + "tail");
    ASSERT_TRUE(engine->update_record(start, body));
    const auto version = engine->get_timeline(start, INT64_MIN, INT64_MAX).value().at(0);
    orvanel::testing::TempDir dir;
    std::ofstream(dir / "body", std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
    const auto entry = api::timeline_entry(version.header, version.body);
    EXPECT_EQ(orvanel::testing::hex(entry.body_digest) + "\n",
              orvanel::testing::run_command("b3sum --no-names " + (dir / "body").string()));
    EXPECT_EQ(entry.valid_at, 100);
}

TEST_P(Conformance, FindExtrasAndProjection) {
    const Rid both = node({{"k", std::string("v")}, {"x", std::string("1")}});
    const Rid only = node({{"k", std::string("v")}});
    auto q = find_query("k", "v");
    q.extra_predicates = {{"x", bytes_of("1")}};
    q.projection = {"x"};
    auto got = engine->find_by_property(q).value();
    if (file()) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header.rid, both);
        EXPECT_EQ(got[0].properties, (std::vector<TypedProperty>{{"x", std::string("1")}}));
    } else {
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].header.rid, only);
        EXPECT_EQ(got[0].properties.size(), 2u);
    }
}

// A find read in chunks returns the candidates fixed at its open that match when their chunk
// reads them, in rid order, each once: a record created after the open never appears, one
// deleted before its chunk is read does not either, one deleted after it was read stays read.
// Read whole, the same find is one chunk of the same candidates.
TEST_P(Conformance, ChunkedFindSeesItsOpenCandidatesAsTheirChunksReadThem) {
    std::vector<Rid> rids;
    for (int i = 0; i < 9; ++i) rids.push_back(node({{"g", std::string("c")}}));
    (void)node({{"g", std::string("other")}});
    auto whole = found(find_query("g", "c"));
    ASSERT_EQ(whole, rids);

    auto reader = engine->open_find(find_query("g", "c")).value();
    std::vector<Rid> got;
    auto take = [&](size_t items) {
        auto chunk = reader->next(ChunkBound{items}).value();
        for (const auto& r : chunk) got.push_back(r.header.rid);
        return chunk.size();
    };
    ASSERT_EQ(take(3), 3u);
    ASSERT_TRUE(engine->delete_record(rids[1]));  // read already: stays in the result
    ASSERT_TRUE(engine->delete_record(rids[5]));  // not read yet: left out
    const Rid late = node({{"g", std::string("c")}});
    ASSERT_EQ(take(2), 2u);
    while (take(2) > 0) {
    }
    EXPECT_EQ(got, (std::vector<Rid>{rids[0], rids[1], rids[2], rids[3], rids[4], rids[6], rids[7], rids[8]}));
    EXPECT_TRUE(reader->next(ChunkBound{1}).value().empty()) << "over stays over";
    EXPECT_EQ(found(find_query("g", "c")),
              (std::vector<Rid>{rids[0], rids[2], rids[3], rids[4], rids[6], rids[7], rids[8], late}));

    // The limit counts across chunks; a byte bound still lets one record through.
    auto limited_query = find_query("g", "c");
    limited_query.limit = 3;
    auto limited = engine->open_find(limited_query).value();
    EXPECT_EQ(limited->next(ChunkBound{2}).value().size(), 2u);
    EXPECT_EQ(limited->next(ChunkBound{2, 1}).value().size(), 1u);
    EXPECT_TRUE(limited->next(ChunkBound{2}).value().empty());
}

// The same rule with the writes racing the chunks: records that nobody touches come back once
// each, nothing created after the open comes back, and the rids ascend.
TEST_P(Conformance, ChunkedFindUnderConcurrentCreatesAndDeletes) {
    std::vector<Rid> stable, doomed;
    for (int i = 0; i < 300; ++i) (i % 3 == 0 ? doomed : stable).push_back(node({{"g", std::string("race")}}));
    auto reader = engine->open_find(find_query("g", "race")).value();
    std::vector<Rid> created;
    std::thread writer([&] {
        for (size_t i = 0; i < doomed.size(); ++i) {
            EXPECT_TRUE(engine->delete_record(doomed[i]));
            created.push_back(node({{"g", std::string("race")}}));
        }
    });
    std::vector<Rid> got;
    for (;;) {
        auto chunk = reader->next(ChunkBound{7}).value();
        if (chunk.empty()) break;
        for (const auto& r : chunk) got.push_back(r.header.rid);
    }
    writer.join();
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a record came back twice";
    for (Rid r : stable) EXPECT_TRUE(std::binary_search(got.begin(), got.end(), r)) << r.to_string();
    for (Rid r : created) EXPECT_FALSE(std::binary_search(got.begin(), got.end(), r)) << r.to_string();
    EXPECT_EQ(got.size() - stable.size() <= doomed.size(), true);
}

TEST_P(Conformance, EpisodeIdsTimesClassesAndNodeState) {
    IntentInput published{"p", {Rid(7)}, 4};
    const auto intent = engine->publish_intent(published).value();
    EXPECT_EQ(intent.intent_id, 1u);
    EpisodeInput in;
    in.actor = "a";
    in.subject_rids = {Rid(7)};
    in.intent = 1;
    in.payload = bytes_of("12345");
    const auto first = engine->record_episode(in).value();
    const auto second = engine->record_episode(in).value();
    EXPECT_EQ(first.conflict_class, ConflictClass::C);  // against the published kind 4
    const auto listed = engine->stream_episodes({}).value();
    ASSERT_EQ(listed.size(), 3u);
    auto state = engine->get_node_state(Rid(7)).value();
    auto co = engine->get_co_change_context(CoChangeQuery{Rid(7), 0, INT64_MIN, std::nullopt, 0.0f}).value();
    if (file()) {
        EXPECT_EQ(first.id, (U128{2, 5}));                       // intent id, payload length
        EXPECT_EQ(first.sequence, 2u);                           // the journal's frame number
        EXPECT_GT(listed[1].valid_from, 1'600'000'000'000'000);  // the wall clock
        EXPECT_EQ(engine->publish_intent(published)->intent_id, 4u);
        EXPECT_TRUE(state.has_value() || co.recent_event_count > 0);
    } else {
        EXPECT_EQ((std::pair{first.id, second.id}), (std::pair{U128{1, 0}, U128{2, 0}}));  // a sequence
        EXPECT_EQ(first.sequence, 1u);
        EXPECT_LT(listed[1].valid_from, 600'000'000);                 // microseconds since the engine was built
        EXPECT_EQ(listed[0].id, listed[1].id);                        // a published intent and an episode share id 1
        EXPECT_EQ(second.conflict_class, ConflictClass::C);           // the first episode's intent was removed
        EXPECT_EQ(engine->publish_intent(published)->intent_id, 4u);  // episodes used ids 2 and 3
        EXPECT_FALSE(state.has_value());
        EXPECT_TRUE(co.partners.empty());
        EXPECT_EQ(co.recent_event_count, 0u);
    }
}

TEST_P(Conformance, EpisodeListRangesGiveTheWholeListPieceByPiece) {
    for (int i = 0; i < 7; ++i) {
        EpisodeInput in;
        in.actor = i % 2 ? "odd" : "even";
        in.subject_rids = {Rid(100 + i)};
        in.intent = 1;
        ASSERT_TRUE(engine->record_episode(in));
    }
    const episode::EpisodeStreamFilter odd{.actor = "odd"};
    const auto whole = engine->stream_episodes(odd).value();
    ASSERT_EQ(whole.size(), 3u);
    // Ranges of 2 up to the length seen first: the same rows, with an episode recorded meanwhile
    // left out.
    auto first = engine->stream_episodes(odd, EpisodeListRange{0, 2}).value();
    EXPECT_EQ(first.list_length, 7u);
    std::vector<EpisodeRow> pieced = first.rows;
    EpisodeInput late;
    late.actor = "odd";
    late.intent = 1;
    ASSERT_TRUE(engine->record_episode(late));
    for (uint64_t from = 2; from < first.list_length; from += 2) {
        auto chunk = engine->stream_episodes(odd, EpisodeListRange{from, std::min<uint64_t>(2, 7 - from)}).value();
        EXPECT_EQ(chunk.list_length, 8u);
        pieced.insert(pieced.end(), chunk.rows.begin(), chunk.rows.end());
    }
    EXPECT_EQ(pieced, whole);
    // A range past the end, or of no positions, is empty.
    EXPECT_TRUE(engine->stream_episodes({}, EpisodeListRange{8, 5}).value().rows.empty());
    EXPECT_TRUE(engine->stream_episodes({}, EpisodeListRange{0, 0}).value().rows.empty());
    EXPECT_EQ(engine->stream_episodes({}, EpisodeListRange{6, UINT64_MAX}).value().rows.size(), 2u);
}

TEST_P(Conformance, EngineName) {
    auto info = engine->get_server_info().value();
    EXPECT_EQ((std::pair{info.version, info.engine}),
              (std::pair{std::string("0.1.0"), std::string(file() ? "real" : "mock")}));
    EXPECT_TRUE(engine->ping());
}

}  // namespace
}  // namespace orvanel::engine
