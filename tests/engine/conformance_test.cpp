// One table of cases run through the Engine interface against both engines, each case in
// four columns: the in-memory engine, the file-backed engine over a temporary data folder, and
// that engine restarted over its folder after a clean close or after a kill. A case calls
// restart() where a restart is to come (nothing happens there in the first two columns) and
// states what holds afterwards. Rids are whatever each create returns; where the engines, or a
// restart, answer differently by design, a case states each column's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/record_query.h"
#include "core/clock.h"
#include "core/log.h"
#include "engine/episode_rows.h"
#include "engine/live_count.h"
#include "engine/memory/mock_engine.h"
#include "fixture.h"
#include "support/eventually.h"
#include "support/hex.h"
#include "support/scoped_fault.h"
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

// Where restart() takes the engine: nowhere (Memory, File), through a clean close and a boot
// over the same folder (Reopened), or through a kill and a boot (Killed).
enum class Column { Memory, File, Reopened, Killed };

using ::orvanel::testing::bytes_of;
using ::orvanel::testing::eventually;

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

// A vector as a body holds it: little-endian floats.
Bytes packed(const std::vector<float>& v) {
    Bytes out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

class Conformance : public ::testing::TestWithParam<Column> {
protected:
    void SetUp() override {
        if (file()) {
            files_ = std::make_unique<testing::EngineFixture>();
            // The boot's deferred vector recovery of the fresh folder runs beside the test.
            boot();
        } else {
            engine = std::make_shared<MockEngine>();
        }
    }

    bool file() const { return GetParam() != Column::Memory; }
    bool restarts() const { return GetParam() == Column::Reopened || GetParam() == Column::Killed; }
    bool killed() const { return GetParam() == Column::Killed; }

    // The column's restart; whatever the case holds from the engine before it (a reader, a
    // record's database) must be let go first.
    void restart() {
        if (restarts()) reboot(killed());
    }
    // The other kind of restart than the column's: a kill in the Reopened column, a clean close
    // in the Killed one, so that a case may cross the two.
    void restart_crossed() {
        if (restarts()) reboot(!killed());
    }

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
    // The walk's ids; the walk read a chunk at a time, of one row or of a few bytes, gives the
    // same rows.
    std::vector<U128> chain(U128 start, std::optional<U128> end = {}, uint32_t limit = 0) {
        std::vector<U128> out;
        const EpisodeChainQuery query{start, end, limit};
        const auto rows = engine->get_episode_chain(query).value();
        for (const auto& e : rows) out.push_back(e.id);
        for (ChunkBound bound : {ChunkBound{1, SIZE_MAX}, ChunkBound{SIZE_MAX, 1}, ChunkBound{2, SIZE_MAX}}) {
            auto reader = engine->open_episode_chain(query).value();
            std::vector<ChainEpisode> chunked;
            for (;;) {
                auto chunk = reader(bound).value();
                EXPECT_LE(chunk.size(), bound.bytes == 1 ? 1 : bound.items);  // a row brings any to 1 byte
                if (chunk.empty()) break;
                chunked.insert(chunked.end(), chunk.begin(), chunk.end());
            }
            EXPECT_EQ(chunked, rows) << bound.items << " " << bound.bytes;
        }
        return out;
    }

    std::unique_ptr<testing::EngineFixture> files_;  // outlives the engine over its folder
    std::shared_ptr<RealEngine> real_;               // the file engine, or null
    std::shared_ptr<Engine> engine;

private:
    void boot() {
        real_ = files_->boot_ok();
        engine = real_;
    }
    void reboot(bool kill) {
        engine.reset();
        if (kill) {
            testing::EngineFixture::drop_unclosed(real_);
        } else {
            real_.reset();  // the engine's end closes every database
        }
        boot();
    }
};

const auto kColumns = ::testing::Values(Column::Memory, Column::File, Column::Reopened, Column::Killed);

std::string column_name(const ::testing::TestParamInfo<Column>& info) {
    constexpr const char* kNames[] = {"Memory", "File", "Reopened", "Killed"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Engines, Conformance, kColumns, column_name);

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
    restart();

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
    restart();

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
    restart();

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
    restart();
    EXPECT_FALSE(engine->lookup_by_rid(red).value().has_value());
    EXPECT_TRUE(engine->lookup_by_rid(red_episode).value().has_value());
    EXPECT_EQ(counter(RecordKind::Node), 1u);
    EXPECT_EQ(engine->delete_by_property(DeleteByPropertyQuery{"colour", "red", RecordKind::Node}).value(), 0u);

    EXPECT_EQ(engine->truncate_kind(RecordKind::Node).value(), 1u);
    EXPECT_EQ(engine->truncate_kind(RecordKind::Node).value(), 0u);
    EXPECT_EQ(engine->truncate_kind(RecordKind::Edge).value(), 0u);
    restart();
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
    const std::vector<std::vector<TypedProperty>> props{{}, {{"a", int64_t{1}}}};
    std::vector<Rid> made;
    for (const auto& p : props) made.push_back(create(h, p, magic_body));
    auto plain = engine->create_record(header(RecordKind::Node), magic_body);
    auto bulk = engine->bulk_insert(
        {RecordInput{header(RecordKind::Node), bytes_of("a")}, RecordInput{header(RecordKind::Node), bytes_of("b")}});
    ASSERT_TRUE(bulk.has_value());
    ASSERT_EQ(bulk->size(), 2u);
    restart();

    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_NE(made[i], Rid(12345));
        auto got = engine->lookup_by_rid(made[i]).value();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->body, magic_body);
        EXPECT_EQ(got->properties, props[i]);
        EXPECT_EQ(got->header.rid, made[i]);
        EXPECT_EQ(
            (std::tuple{got->header.valid_at, got->header.invalid_at, got->header.episode_id, got->header.schema_ver}),
            (std::tuple{int64_t{7}, int64_t{9}, uint32_t{3}, uint16_t{2}}));
    }
    EXPECT_EQ(engine->lookup_by_rid(*plain).value()->body, magic_body);
    EXPECT_EQ(engine->lookup_by_rid((*bulk)[1]).value()->body, bytes_of("b"));
    EXPECT_EQ(counter(RecordKind::Node), 3u);  // the two created with an end are not counted
}

TEST_P(Conformance, ADoubleDeleteLowersTheCountOnce) {
    const Rid a = node({});
    node({});
    ASSERT_TRUE(engine->delete_record(a));
    (void)engine->delete_record(a);  // the second answer differs by engine (see below)
    restart();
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
    restart();

    EXPECT_EQ(searched(unit(64, 0), 2), (std::vector<Rid>{a, b}));
    EXPECT_EQ(searched(unit(64, 0), 10), (std::vector<Rid>{a, b, c}));  // the ended one is not visible now
    EXPECT_EQ(searched(unit(64, 0), 1, 150), (std::vector<Rid>{ended}));
    EXPECT_TRUE(searched(unit(64, 0), 0).empty());

    ASSERT_TRUE(engine->delete_record(a));
    restart();
    EXPECT_EQ(searched(unit(64, 0), 10), (std::vector<Rid>{b, c}));
    ASSERT_EQ(engine->truncate_kind(RecordKind::VectorBlob).value(), 3u);
    restart();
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
    restart();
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
    restart();
    auto hits = engine->ann_search(unit(64, 0), 5, kLatestAsOf).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, ok.raw());
    EXPECT_FALSE(std::isnan(hits[0].distance));
}

TEST_P(Conformance, ChainsFollowParentsAndStopAtACycle) {
    const auto a = record("alice", {Rid(1)});
    const auto b = record("bob", {Rid(2)}, a.id);
    const auto c = record("carol", {}, b.id);
    restart();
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
    restart();
    EXPECT_EQ(chain(x.id), (std::vector<U128>{x.id, y.id}));
}

TEST_P(Conformance, EpisodeQueryPagesInIdOrder) {
    for (int i = 0; i < 5; ++i) record(i % 2 ? "odd" : "even", {Rid(100), Rid(200)});
    record("other", {Rid(300)});
    restart();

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
    restart();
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
    reader.reset();
    restart();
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
    restart();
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
    restart();
    if (restarts()) {
        names = engine->list_databases().value();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"default", "side"}));
    }

    EXPECT_EQ(engine->begin_transaction().value(), 1u);
    auto second = engine->begin_transaction();
    EXPECT_EQ(second.has_value(), !file());
    node({});
    EXPECT_EQ(counter(RecordKind::Node), file() ? 0u : 1u);  // held until commit, or written at once
    ASSERT_TRUE(engine->commit_transaction());
    restart();
    EXPECT_EQ(counter(RecordKind::Node), 1u);
    ASSERT_TRUE(engine->rollback_transaction());
    // A transaction still open at a restart ends with it, its write never made.
    ASSERT_TRUE(engine->begin_transaction());
    node({});
    restart();
    EXPECT_EQ(counter(RecordKind::Node), file() ? 1u : 2u);
    ASSERT_TRUE(engine->rollback_transaction());

    if (!file()) {
        ASSERT_TRUE(engine->drop_database("default"));
        ASSERT_TRUE(engine->drop_database(""));
        ASSERT_TRUE(engine->drop_database("side"));
        EXPECT_TRUE(engine->list_databases().value().empty());
        node({});  // records belong to no database
        EXPECT_EQ(counter(RecordKind::Node), 3u);
    }
}

TEST_P(Conformance, TimeTombstones) {
    const Rid a = node({}), b = node({}), gone = node({}), reopened = node({});
    node({});
    ASSERT_TRUE(engine->delete_record(gone));
    const int64_t now = unix_micros_now();
    const int64_t later = now + 3'600'000'000;
    node({}, 1000, now - 1'000'000);  // made with an end
    auto one = engine->tombstone_at(a, 2000);
    // Ended, then open again.
    (void)engine->tombstone_at(reopened, now - 1'000'000);
    (void)engine->tombstone_at(reopened, kOpenInvalidAt);
    // A record named twice takes its last time.
    auto batch = engine->tombstone_at_batch({{a, 3000}, {Rid(999'999), 3000}, {a, 3001}, {b, later}, {gone, 3000}});
    ASSERT_TRUE(batch.has_value());
    restart();
    auto counts = [&](int64_t as_of) {
        return engine->count_records(CountQuery{std::nullopt, as_of, RecordKind::Node})->count;
    };
    if (file()) {
        EXPECT_TRUE(one.value());
        EXPECT_EQ(*batch, (std::vector<Rid>{Rid(999'999), gone}));
        EXPECT_EQ(engine->lookup_by_rid(a).value()->header.invalid_at, 3001);
        EXPECT_EQ(engine->lookup_by_rid(b).value()->header.invalid_at, later);
        EXPECT_EQ(engine->lookup_by_rid(reopened).value()->header.invalid_at, kOpenInvalidAt);
        EXPECT_FALSE(engine->lookup_by_rid(gone).value().has_value());
        // The counter leaves out every record whose validity has an end, as a scan at the latest
        // time does; a count now still sees b. After a kill the recount applies the rule every
        // write applied.
        EXPECT_EQ(counter(RecordKind::Node), 2u);
        EXPECT_EQ((std::pair{counts(kLatestAsOf), counts(now)}), (std::pair{2ul, 3ul}));
    } else {
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().display(), "not implemented");
        EXPECT_EQ(*batch, (std::vector<Rid>{a, Rid(999'999), a, b, gone}));
        EXPECT_EQ(engine->lookup_by_rid(a).value()->header.invalid_at, kOpenInvalidAt);
        EXPECT_EQ(counter(RecordKind::Node), 4u);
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
        // a tombstone deletes the record, whatever its kind.
        EXPECT_EQ(made->rids.size(), 2u);
        ASSERT_EQ(made->failures.size(), 1u);
        EXPECT_EQ(made->failures[0].index, 1u);
        EXPECT_TRUE(searched(unit(3, 0), 5).empty());
        EXPECT_TRUE(no_vector.has_value());
        const Rid n = node({});
        ASSERT_TRUE(engine->tombstone_vector_blob(v));
        ASSERT_TRUE(engine->tombstone_vector_blob(n));
        const Rid absent((uint64_t{5} << 48) | 31337);
        auto missing = engine->tombstone_vector_blob(absent);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().display(), "record not found: " + absent.to_string());
        restart();
        for (Rid gone : {plain, v, n}) EXPECT_FALSE(engine->lookup_by_rid(gone).value().has_value());
        EXPECT_TRUE(engine->lookup_by_rid(made->rids[1]).value().has_value());
        EXPECT_EQ((std::pair{counter(RecordKind::VectorBlob), counter(RecordKind::Node)}), (std::pair{1ul, 0ul}));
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
    restart();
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
    restart();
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
    restart();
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

// A find read in chunks returns, of the ids up to its highest candidate at the open, those that
// are candidates and match when their chunk reads them, in rid order, each once: a record
// created after the open never appears, one deleted before its chunk is read does not either,
// one deleted after it was read stays read. Read whole, the same find is one chunk of them all.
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
    reader.reset();
    restart();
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

// More candidates than one gather hands, with other values between them, come whole and once
// through the index and through the walk (a find of any time), read whole or in chunks.
TEST_P(Conformance, ChunkedFindsPastOneGatherThroughIndexAndWalk) {
    std::vector<Rid> rids;
    for (size_t i = 0; i < kGatherBatch + 40; ++i) {
        rids.push_back(node({{"b", std::string("x")}}));
        if (i % 97 == 0) (void)node({{"b", std::string("y")}});
    }
    for (TimeScope::Kind scope : {TimeScope::Kind::NotGiven, TimeScope::Kind::AllTime}) {
        auto q = find_query("b", "x");
        q.time_scope = TimeScope{scope, 0, 0};
        EXPECT_EQ(found(q), rids);
        auto reader = engine->open_find(q).value();
        std::vector<Rid> got;
        for (auto chunk = reader->next(ChunkBound{64}).value(); !chunk.empty();
             chunk = reader->next(ChunkBound{64}).value())
            for (const auto& r : chunk) got.push_back(r.header.rid);
        EXPECT_EQ(got, rids);
    }
}

// The same rule with the writes racing the chunks: records that nobody touches come back once
// each, nothing created after the open comes back, and the rids ascend.
TEST_P(Conformance, ChunkedFindUnderConcurrentCreatesAndDeletes) {
    std::vector<Rid> stable, doomed;
    // The restart columns check only what the race left behind, over fewer records.
    const int records = restarts() ? 60 : 300;
    for (int i = 0; i < records; ++i) (i % 3 == 0 ? doomed : stable).push_back(node({{"g", std::string("race")}}));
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

    reader.reset();
    restart();
    std::vector<Rid> kept = stable;
    kept.insert(kept.end(), created.begin(), created.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(found(find_query("g", "race")), kept);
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
    restart();
    const auto listed = engine->stream_episodes({}).value();
    ASSERT_EQ(listed.size(), 3u);
    auto state = engine->get_node_state(Rid(7)).value();
    auto co = engine->get_co_change_context(CoChangeQuery{Rid(7), 0, INT64_MIN, std::nullopt, 0.0f}).value();
    if (file()) {
        EXPECT_EQ(first.id, (U128{2, 5}));                       // intent id, payload length
        EXPECT_EQ(first.sequence, 2u);                           // the journal's frame number
        EXPECT_GT(listed[1].valid_from, 1'600'000'000'000'000);  // the wall clock
        EXPECT_EQ(engine->publish_intent(published)->intent_id, 4u);
        if (restarts()) {
            // The node-state roll-up starts empty at every open.
            EXPECT_FALSE(state.has_value());
            EXPECT_EQ(co.recent_event_count, 0u);
        } else {
            EXPECT_TRUE(state.has_value() || co.recent_event_count > 0);
        }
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
    restart();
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
    // Ranges that end after their first row (a byte bound of 1) say where they ended.
    std::vector<EpisodeRow> by_bytes;
    for (uint64_t from = 0; from < 7;) {
        auto chunk = engine->stream_episodes(odd, EpisodeListRange{from, 7 - from, 1}).value();
        EXPECT_LE(chunk.rows.size(), 1u);
        EXPECT_GT(chunk.end, from);
        by_bytes.insert(by_bytes.end(), chunk.rows.begin(), chunk.rows.end());
        from = chunk.end;
    }
    EXPECT_EQ(by_bytes, whole);
    // A range past the end, or of no positions, is empty.
    EXPECT_TRUE(engine->stream_episodes({}, EpisodeListRange{8, 5}).value().rows.empty());
    EXPECT_TRUE(engine->stream_episodes({}, EpisodeListRange{0, 0}).value().rows.empty());
    EXPECT_EQ(engine->stream_episodes({}, EpisodeListRange{6, UINT64_MAX}).value().rows.size(), 2u);
}

TEST_P(Conformance, EngineName) {
    restart();
    auto info = engine->get_server_info().value();
    EXPECT_EQ((std::pair{info.version, info.engine}),
              (std::pair{std::string("0.1.0"), std::string(file() ? "real" : "mock")}));
    EXPECT_TRUE(engine->ping());
}

// ---- across restarts ---------------------------------------------------------------------

// A store that counts as too large to rebuild during the open, with the background repair off:
// only the open itself can make the counters right, and they are right from the first call
// after each restart, two of the column's kind and one of the other.
TEST_P(Conformance, ALargeStoreCountsExactlyFromTheFirstCallAfterRestarts) {
    if (file()) {
        files_->env.set("PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0");
        files_->env.set("ORVANEL_STRUCTURAL_BACKGROUND_REBUILD", "0");
    }
    const std::vector<RecordKind> kinds{RecordKind::Node, RecordKind::Edge, RecordKind::EdgeSegment,
                                        RecordKind::Episode, RecordKind::VectorBlob};
    std::vector<RecordInput> batch;
    for (int i = 0; i < 500; ++i) {
        const RecordKind kind = kinds[i % 5];
        batch.push_back({header(kind, i), kind == RecordKind::VectorBlob ? packed(std::vector<float>(64, float(i)))
                                                                         : bytes_of("body-" + std::to_string(i))});
    }
    ASSERT_EQ(engine->bulk_insert(std::move(batch)).value().size(), 500u);
    std::vector<uint64_t> expected(5, 100);
    auto counts = [&] {
        std::vector<uint64_t> out;
        for (RecordKind kind : kinds) out.push_back(counter(kind));
        return out;
    };
    EXPECT_EQ(counts(), expected);
    for (const bool crossed : {false, false, true}) {
        crossed ? restart_crossed() : restart();
        EXPECT_EQ(counts(), expected) << (crossed ? "after a restart of the other kind" : "after a restart");
        node({});
        ++expected[0];
    }
}

// Episodes recorded before and after a restart are each listed once: a query gives every id in
// order, the list gives them in the order they were recorded with the journal's frame numbers,
// and a query cursor handed out before the restart goes on after the id it names, the ids
// recorded since that sort before it staying behind it.
TEST_P(Conformance, EpisodesBeforeAndAfterARestartAreEachListedOnce) {
    auto record_five = [&] {
        std::vector<U128> ids;
        for (int i = 0; i < 5; ++i) {
            EpisodeInput in;
            in.actor = "a";
            in.intent = 2;
            in.subject_rids = {Rid(7)};
            in.payload = Bytes(i, 'x');
            ids.push_back(engine->record_episode(std::move(in)).value().id);
        }
        return ids;
    };
    episode::EpisodeQuery q;
    q.predicate.touched_rids = {7};
    auto queried = [&](std::optional<U128> after) {
        episode::EpisodeQuery at = q;
        at.after = after;
        const EpisodePage got = engine->query_episodes(at).value();
        std::vector<U128> ids;
        for (const auto& r : got.rows) ids.push_back(r.id);
        return ids;
    };
    std::vector<U128> recorded = record_five();
    q.limit = 3;
    const EpisodePage page = engine->query_episodes(q).value();
    ASSERT_TRUE(page.next_after.has_value());
    q.limit = 0;
    restart();
    for (const U128& id : record_five()) recorded.push_back(id);

    std::vector<U128> ids = recorded;
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id given twice";
    EXPECT_EQ(queried(std::nullopt), ids);
    const auto listed = engine->stream_episodes({}).value();
    std::vector<U128> listed_ids;
    std::vector<uint32_t> sequences;
    for (const auto& r : listed) {
        listed_ids.push_back(r.id);
        sequences.push_back(r.sequence);
    }
    EXPECT_EQ(listed_ids, recorded);
    std::vector<uint32_t> frames(10);
    std::iota(frames.begin(), frames.end(), 1u);
    EXPECT_EQ(sequences, frames);
    // Query rows carry the stored header's number, 0 in the file engine.
    if (file()) {
        const EpisodePage all = engine->query_episodes(q).value();
        for (const auto& r : all.rows) EXPECT_EQ(r.sequence, 0u);
    }
    std::vector<U128> later;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(later), [&](U128 id) { return page.rows.back().id < id; });
    EXPECT_EQ(queried(page.next_after), later);
}

// The writes that change what a walk sees: an updated edge (alone or in a transaction), an edge
// created before its node, deleted and ended edges, an ended node, a node not valid yet, the
// empty edge type, and JSON edges whose id names more than one node record over time. Each
// edge keeps the node the running engine placed it at, through a restart of each kind and one
// of the other kind after it: the read-view comes back from its edge log after a clean close
// and is rebuilt from the records after a kill. The in-memory engine keeps no adjacency: no
// walk leaves its start.
class Walks : public Conformance {
protected:
    static constexpr int64_t kCreated = 100, kEnded = 200, kBetween = 150;
    using Reached = std::set<std::pair<Rid, uint32_t>>;  // (rid, depth)
    struct Row {
        std::string name;
        Rid start;
        std::vector<std::string> types;
        int64_t as_of;      // 0: the latest
        uint32_t max_hops;  // 0: the one-hop query
        Direction direction;
        Reached expected;
    };

    std::vector<Rid> nodes(std::vector<std::string> uuids, int64_t valid_at = kCreated) {
        std::vector<Rid> out;
        for (auto& u : uuids) out.push_back(create(header(RecordKind::Node, valid_at), {{"id", std::move(u)}}, {}));
        return out;
    }
    Rid edge(Bytes body) { return create(header(RecordKind::Edge, kCreated), {}, std::move(body)); }
    Rid json(const std::string& kind, const std::string& from, const std::string& to) {
        return edge(bytes_of(testing::edge_json(from, to, kind)));
    }
    Rid fixed(const std::string& kind, Rid from, Rid to) { return edge(testing::edge_body(from, to, kind)); }
    void end(Rid rid, int64_t at = kEnded) {
        auto ended = engine->tombstone_at(rid, at);  // not implemented in memory
        EXPECT_EQ(ended.has_value(), file());
    }

    // What the boot of a restart logged of the edge adjacency: whether it came back through the
    // edge log's manifest, or found that manifest behind the records.
    struct EdgeRecovery {
        bool fast = false;
        bool stale = false;   // rebuilt from every live record
        bool behind = false;  // read up to the log's manifest, the records after it placed again
    };
    EdgeRecovery restart_watching(bool crossed) {
        log::ScopedCapture capture;
        crossed ? restart_crossed() : restart();
        EdgeRecovery out;
        out.fast =
            !capture.find("edge_adj fast-path: recovered from manifest, skipping iter_live Edge rebuild").empty();
        for (const auto& e :
             capture.find("manifest stale (recovered LSN < WAL high-water), falling back to iter_live rebuild"))
            out.stale = out.stale || e.field("index") == "edge_adj";
        out.behind = !capture.find("edge_adj: recovered from the log up to its manifest").empty();
        return out;
    }

    Reached walked(const Row& row) {
        const int64_t as_of = row.as_of == 0 ? kLatestAsOf : row.as_of;
        Reached got;
        if (row.max_hops == 0) {
            const auto neighbours = engine->traverse(row.start, row.types, as_of, 100).value();
            for (const auto& r : neighbours) got.insert({r.header.rid, 1});
            return got;
        }
        TraversalQuery q;
        q.start_rid = row.start;
        q.edge_types = row.types;
        q.as_of = as_of;
        q.limit = 100;
        q.min_hops = 1;
        q.max_hops = row.max_hops;
        q.direction = row.direction;
        const auto walk = engine->traverse_walk(q).value();
        for (const auto& v : walk.visits) got.insert({v.record.header.rid, v.depth});
        return got;
    }
    void check(const std::vector<Row>& rows, const std::string& when) {
        for (const Row& row : rows)
            EXPECT_EQ(walked(row), file() ? row.expected : Reached{}) << row.name << ", " << when;
    }

    // The cases where one id names several node records, with JSON edges and, where the edge
    // can name the node's record itself, with binary ones.
    std::vector<Row> shared_ids() {
        std::vector<Row> rows;
        const auto out = Direction::Outgoing, in = Direction::Incoming;
        // A fact's history: the old version ends at kEnded, the new one starts then, and an edge
        // is written after each.
        const auto hist = nodes({"hist-y", "hist-x"});
        json("hist", "hist-y", "hist-x");
        end(hist[1]);
        const Rid hist_new = nodes({"hist-x"}, kEnded)[0];
        json("hist", "hist-y", "hist-x");
        const auto bin = nodes({"hist-bin-y", "hist-bin-x"});
        fixed("hist-bin", bin[0], bin[1]);
        end(bin[1]);
        const Rid bin_new = nodes({"hist-bin-x"}, kEnded)[0];
        fixed("hist-bin", bin[0], bin_new);
        for (const auto& [kind, start, before, after] :
             {std::tuple{std::string("hist"), hist[0], hist[1], hist_new},
              std::tuple{std::string("hist-bin"), bin[0], bin[1], bin_new}}) {
            rows.push_back({"history, " + kind + " edges, now", start, {kind}, 0, 2, out, {{after, 1}}});
            rows.push_back({"history, " + kind + " edges, now, one hop", start, {kind}, 0, 0, out, {{after, 1}}});
            rows.push_back(
                {"history, " + kind + " edges, before the change", start, {kind}, kBetween, 2, out, {{before, 1}}});
            rows.push_back(
                {"history, " + kind + " edges, old version looks back", before, {kind}, kBetween, 1, in, {{start, 1}}});
        }
        // Two live nodes carry one id; an edge names it after each was created.
        const auto twin = nodes({"twin-z", "twin"});
        json("twin", "twin-z", "twin");
        const Rid second = nodes({"twin"})[0];
        json("twin", "twin-z", "twin");
        rows.push_back({"one id on two live nodes", twin[0], {"twin"}, 0, 2, out, {{twin[1], 1}, {second, 1}}});
        rows.push_back(
            {"one id on two live nodes, one hop", twin[0], {"twin"}, 0, 0, out, {{twin[1], 1}, {second, 1}}});
        rows.push_back({"one id on two live nodes, the first looks back", twin[1], {"twin"}, 0, 1, in, {{twin[0], 1}}});
        // An id whose node was deleted, then given to a new node.
        const auto reuse = nodes({"reuse-w", "reuse"});
        json("reuse", "reuse-w", "reuse");
        EXPECT_TRUE(engine->delete_record(reuse[1]));
        const Rid reborn = nodes({"reuse"})[0];
        json("reuse", "reuse-w", "reuse");
        // An update drops a node's properties: its id goes to the next node created with it.
        const auto upd = nodes({"upd-u", "upd"});
        json("upd", "upd-u", "upd");
        EXPECT_TRUE(engine->update_record(upd[1], bytes_of("updated")));
        const Rid fresh = nodes({"upd"})[0];
        json("upd", "upd-u", "upd");
        rows.push_back({"id given anew after an update", upd[0], {"upd"}, 0, 0, out, {{upd[1], 1}, {fresh, 1}}});
        rows.push_back({"id reused after a delete", reuse[0], {"reuse"}, 0, 2, out, {{reborn, 1}}});
        rows.push_back({"id reused after a delete, one hop", reuse[0], {"reuse"}, 0, 0, out, {{reborn, 1}}});
        rows.push_back(
            {"id reused after a delete, the new node looks back", reborn, {"reuse"}, 0, 1, in, {{reuse[0], 1}}});
        // An edge ended and then reopened, after its id came to name a second node: the end
        // before the hot horizon gives the edge's property entries back, one inside it does not;
        // neither moves the edge.
        const int64_t yesterday = unix_micros_now() - 86'400'000'000;
        for (const auto& [label, at, batch] : {std::tuple{std::string("before the horizon"), kEnded, false},
                                               std::tuple{std::string("before the horizon, batch"), kEnded, true},
                                               std::tuple{std::string("inside the horizon"), yesterday, false}}) {
            const std::string kind = "reopened " + label;
            const auto ends = nodes({kind + "-x", kind + "-b"});
            const Rid e = json(kind, kind + "-x", kind + "-b");
            const Rid second = nodes({kind + "-x"})[0];
            for (const int64_t invalid_at : {at, kOpenInvalidAt}) {
                if (batch) {
                    EXPECT_EQ(engine->tombstone_at_batch({{e, invalid_at}}).value().empty(), file());
                } else {
                    end(e, invalid_at);
                }
            }
            const std::string name = "an edge ended " + label + ", then reopened";
            rows.push_back({name, ends[0], {kind}, 0, 2, out, {{ends[1], 1}}});
            rows.push_back({name + ", one hop", ends[0], {kind}, 0, 0, out, {{ends[1], 1}}});
            rows.push_back({name + ", from the id's second node", second, {kind}, 0, 2, out, {}});
            rows.push_back({name + ", looking back", ends[1], {kind}, 0, 1, in, {{ends[0], 1}}});
        }
        return rows;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, Walks, kColumns, column_name);

TEST_P(Walks, AgreeWhileRunningAndAfterEveryKindOfStop) {
    const auto out = Direction::Outgoing, in = Direction::Incoming;
    std::vector<Row> rows;

    auto up = nodes({"up-a", "up-b", "up-x"});
    const Rid moved = json("moved", "up-a", "up-b");
    ASSERT_TRUE(engine->update_record(moved, bytes_of(testing::edge_json("up-a", "up-x", "moved"))));
    rows.push_back({"updated edge", up[0], {"moved"}, 0, 2, out, {{up[2], 1}}});
    rows.push_back({"updated edge, one hop", up[0], {"moved"}, 0, 0, out, {{up[2], 1}}});
    rows.push_back({"updated edge, old target looks back", up[1], {"moved"}, 0, 1, in, {}});
    rows.push_back({"updated edge, new target looks back", up[2], {"moved"}, 0, 1, in, {{up[0], 1}}});

    auto tx = nodes({"tx-a", "tx-b", "tx-x"});
    const Rid tx_moved = fixed("tx", tx[0], tx[1]);
    ASSERT_TRUE(engine->begin_transaction());
    ASSERT_TRUE(engine->update_record(tx_moved, testing::edge_body(tx[0], tx[2], "tx")));
    ASSERT_TRUE(engine->commit_transaction());
    rows.push_back({"edge updated in a transaction", tx[0], {"tx"}, 0, 2, out, {{tx[2], 1}}});

    auto gone = nodes({"gone-a", "gone-b"});
    const Rid gone_edge = json("gone", "gone-a", "gone-b");
    ASSERT_TRUE(engine->update_record(gone_edge, bytes_of(testing::edge_json("gone-a", "nobody-yet", "gone"))));
    rows.push_back({"edge updated to a node not there", gone[0], {"gone"}, 0, 2, out, {}});

    const Rid early_a = nodes({"early-a"})[0];
    json("early", "early-a", "early-b");
    const Rid early_b = nodes({"early-b"})[0];
    rows.push_back({"edge created before its node", early_a, {"early"}, 0, 2, out, {{early_b, 1}}});
    rows.push_back({"edge created before its node, looking back", early_b, {"early"}, 0, 1, in, {{early_a, 1}}});

    // This one's node comes only after the first restart: until then nothing is walked.
    const Rid later_a = nodes({"later-a"})[0];
    json("later", "later-a", "later-b");
    rows.push_back({"edge whose node is not there yet", later_a, {"later"}, 0, 2, out, {}});

    auto cut = nodes({"cut-a", "cut-b"});
    ASSERT_TRUE(engine->delete_record(fixed("cut", cut[0], cut[1])));
    rows.push_back({"deleted edge", cut[0], {"cut"}, 0, 2, out, {}});

    auto ended = nodes({"ended-a", "ended-b"});
    end(fixed("ended", ended[0], ended[1]));
    rows.push_back({"ended edge", ended[0], {"ended"}, 0, 2, out, {}});
    rows.push_back({"ended edge, before its end", ended[0], {"ended"}, kBetween, 2, out, {{ended[1], 1}}});

    auto via = nodes({"via-a", "via-b", "via-c", "via-d"});
    for (auto [from, to] : {std::pair{via[0], via[1]}, std::pair{via[1], via[2]}, std::pair{via[0], via[3]}})
        fixed("via", from, to);
    end(via[1]);
    rows.push_back({"ended node", via[0], {"via"}, 0, 2, out, {{via[3], 1}}});
    rows.push_back({"ended node, one hop", via[0], {"via"}, 0, 0, out, {{via[3], 1}}});
    rows.push_back(
        {"ended node, before its end", via[0], {"via"}, kBetween, 2, out, {{via[1], 1}, {via[2], 2}, {via[3], 1}}});
    rows.push_back(
        {"ended node, one hop before its end", via[0], {"via"}, kBetween, 0, out, {{via[1], 1}, {via[3], 1}}});
    rows.push_back({"ended node, looking back", via[2], {"via"}, 0, 2, in, {}});

    const Rid young_a = nodes({"young-a"})[0];
    const Rid young_b = nodes({"young-b"}, kEnded)[0];
    fixed("young", young_a, young_b);
    rows.push_back({"node not valid yet", young_a, {"young"}, kBetween, 2, out, {}});
    rows.push_back({"node not valid yet, one hop", young_a, {"young"}, kBetween, 0, out, {}});
    rows.push_back({"node valid by now", young_a, {"young"}, 0, 2, out, {{young_b, 1}}});

    auto empty = nodes({"empty-a", "empty-b"});
    fixed("", empty[0], empty[1]);
    rows.push_back({"empty edge type", empty[0], {""}, 0, 2, out, {{empty[1], 1}}});

    for (Row& row : shared_ids()) rows.push_back(std::move(row));

    check(rows, "while running");
    const EdgeRecovery first = restart_watching(false);
    if (restarts()) {
        EXPECT_EQ(first.fast, !killed());
    }
    if (killed()) {
        EXPECT_TRUE(first.behind && !first.stale) << "a kill: the edge log is read up to its manifest";
    }
    check(rows, "after a restart");

    // The node that an edge has waited for since before the restart; the edge log's manifest
    // is now behind the records.
    const Rid later_b = nodes({"later-b"})[0];
    std::erase_if(rows, [](const Row& r) { return r.name == "edge whose node is not there yet"; });
    rows.push_back({"edge whose node came after a restart", later_a, {"later"}, 0, 2, out, {{later_b, 1}}});
    check(rows, "after a restart, once the node came");
    const EdgeRecovery crossed = restart_watching(true);
    if (restarts()) {
        EXPECT_EQ(crossed.fast, killed());
    }
    if (restarts() && !killed()) {
        EXPECT_TRUE(crossed.behind && !crossed.stale)
            << "a kill after a clean restart reads the log up to its manifest";
    }
    check(rows, "after a restart of the other kind");
}

// The first walk after a boot takes every edge whose nodes exist, those whose nodes are created
// right then included. The store counts as large, so an index found stale may be left to the
// background repair, and that repair pauses after every record: a boot that left the graph to
// it would answer the first walk before it came by the edges.
TEST_P(Walks, TheFirstWalkAfterABootTakesEdgesWhoseNodesCameRightAfter) {
    if (file()) {
        files_->env.set("PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0");
        files_->env.set("ORVANEL_HNSW_REBUILD_YIELD_EVERY", "1");
        files_->env.set("ORVANEL_HNSW_REBUILD_YIELD_MS", "50");
    }
    std::vector<std::string> leaves;
    for (int i = 0; i < 20; ++i) leaves.push_back("leaf-" + std::to_string(i));
    const auto hub = nodes({"hub", "old"});
    json("waits", "hub", "old");
    for (const auto& leaf : leaves) json("waits", "hub", leaf);
    restart();
    Reached expected{{hub[1], 1}};
    for (Rid leaf : nodes(leaves)) expected.insert({leaf, 1});
    EXPECT_EQ(walked({"hub", hub[0], {"waits"}, 0, 1, Direction::Outgoing, {}}), file() ? expected : Reached{});
}

// A walk past edges deleted, ended and deleted by property is the same, start, hops and the
// edge each record was reached by, before and after restarts of each kind.
TEST_P(Walks, PastRemovedEdgesIsTheSameAfterRestarts) {
    using Visit = std::tuple<Rid, uint32_t, std::optional<Rid>>;
    auto walk = [&](Rid start, Direction direction) {
        TraversalQuery q;
        q.start_rid = start;
        q.edge_types = {"t"};
        q.limit = 100;
        q.max_hops = 2;
        q.direction = direction;
        std::vector<Visit> out;
        const auto walk = engine->traverse_walk(q).value();
        for (const auto& v : walk.visits) out.emplace_back(v.record.header.rid, v.depth, v.via_edge);
        std::sort(out.begin(), out.end());
        return out;
    };
    const Rid hub = node({});
    std::map<std::string, Rid> target, edges;
    for (const char* n : {"kept", "deleted", "ended", "by_property", "next"}) target[n] = node({});
    for (const char* n : {"kept", "deleted", "ended", "by_property"}) {
        std::vector<TypedProperty> props;
        if (std::string(n) == "by_property") props.push_back({"doomed", std::string("yes")});
        edges[n] = create(header(RecordKind::Edge), props, testing::edge_body(hub, target[n], "t"));
    }
    create(header(RecordKind::Edge), {}, testing::edge_body(target["kept"], target["next"], "t"));
    ASSERT_TRUE(engine->delete_record(edges["deleted"]));
    (void)engine->tombstone_at(edges["ended"], unix_micros_now() - 1'000'000);
    (void)engine->delete_by_property(DeleteByPropertyQuery{"doomed", "yes", RecordKind::Edge});

    auto walks = [&] { return std::pair{walk(hub, Direction::Outgoing), walk(target["next"], Direction::Incoming)}; };
    const auto before = walks();
    std::vector<Rid> reached;
    for (const auto& v : before.first) reached.push_back(std::get<0>(v));
    std::vector<Rid> expected{hub};
    if (file()) expected = {hub, target["kept"], target["next"]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reached, expected);
    restart();
    EXPECT_EQ(walks(), before) << "after a restart";
    restart_crossed();
    EXPECT_EQ(walks(), before) << "after a restart of the other kind";
}

// ---- vectors across restarts

class VectorRestarts : public Conformance {
protected:
    // The ways a vector comes into the index, each giving the rid that `vs[i]` finds.
    std::vector<Rid> attach_to(std::vector<Rid> rids, const std::vector<std::vector<float>>& vs) {
        std::vector<EmbeddingInput> items;
        for (size_t i = 0; i < vs.size(); ++i) items.push_back({rids[i], vs[i]});
        EXPECT_EQ(engine->bulk_attach_embeddings(std::move(items)).value().inserted, vs.size());
        return rids;
    }
    std::vector<Rid> records(RecordKind kind, size_t n) {
        return engine->bulk_insert(std::vector<RecordInput>(n, RecordInput{header(kind), bytes_of("r")})).value();
    }
    std::vector<Rid> attach_to_nodes(const std::vector<std::vector<float>>& vs) {
        return attach_to(records(RecordKind::Node, vs.size()), vs);
    }
    std::vector<Rid> attach_to_blobs(const std::vector<std::vector<float>>& vs) {
        return attach_to(records(RecordKind::VectorBlob, vs.size()), vs);
    }
    std::vector<Rid> vector_blobs(const std::vector<std::vector<float>>& vs, bool body_is_vector) {
        std::vector<VectorBlobInput> items;
        for (size_t i = 0; i < vs.size(); ++i)
            items.push_back({header(RecordKind::VectorBlob),
                             body_is_vector ? packed(vs[i]) : bytes_of("label " + std::to_string(i)), vs[i]});
        auto made = engine->bulk_create_vector_blobs(std::move(items)).value();
        EXPECT_TRUE(made.failures.empty());
        return made.rids;
    }
    std::vector<Rid> blobs_of_their_vector(const std::vector<std::vector<float>>& vs) { return vector_blobs(vs, true); }
    std::vector<Rid> labelled_blobs(const std::vector<std::vector<float>>& vs) { return vector_blobs(vs, false); }
    // Labelled blobs whose call is held between its two commits (as the node log's manifest is
    // put in place, the file engine's step between them) while another thread searches for them:
    // every hit must be a record that a look-up finds, and stays one after any restart. In the
    // Killed column the call dies there: that step fails, and the engine is killed at once.
    std::vector<Rid> labelled_blobs_searched_midway(const std::vector<std::vector<float>>& vs) {
        bool held = false;
        auto search = [&] {
            held = true;
            std::thread([&] {
                for (const auto& v : vs) {
                    const std::vector<AnnHit> hits = engine->ann_search(v, 4, kLatestAsOf).value();
                    for (const AnnHit& hit : hits) {
                        answered_.insert(hit.id);
                        EXPECT_TRUE(engine->lookup_by_rid(Rid(hit.id)).value()) << "a hit no look-up finds";
                    }
                }
            }).join();
        };
        std::optional<BulkCreateOutcome> made;
        {
            // The rule is the call's: the boot's deferred vector recovery, or a compaction, renames
            // the same file on its own thread.
            orvanel::testing::ScopedFault midway(
                {{fs::Op::Rename, "hnsw.manifest", killed() ? EIO : 0, 0, 1, search, std::this_thread::get_id()}});
            std::vector<VectorBlobInput> items;
            for (size_t i = 0; i < vs.size(); ++i)
                items.push_back({header(RecordKind::VectorBlob), bytes_of("midway " + std::to_string(i)), vs[i]});
            if (auto out = engine->bulk_create_vector_blobs(std::move(items))) made = std::move(*out);
        }
        EXPECT_EQ(held, file()) << "the call was not held between its commits";
        if (killed()) {
            EXPECT_FALSE(made) << "the call went on past its kill";
            restart();
            return {};
        }
        EXPECT_TRUE(made && made->failures.empty());
        return made ? made->rids : std::vector<Rid>{};
    }
    // Waits for the deferred vector recovery of the last boot to end. Writes made while it runs
    // leave it more to replay and the node log past its bound: the next insert rewrites the log,
    // and that rewrite, not the call's commit, would meet a fault on its manifest.
    void vector_recovery_ended() {
        if (!file()) return;
        const std::shared_ptr<Database> db = real_->registry().find("default");
        EXPECT_TRUE(eventually([&] { return !db->hnsw_rebuild_running.load(); }));
    }
    // Blobs made with other vectors (kept in `replaced_`), then updated to `vs`.
    std::vector<Rid> blobs_updated(const std::vector<std::vector<float>>& vs) {
        replaced_ = testing::random_vectors(vs.size(), 1000 + static_cast<uint32_t>(++updates_));
        const std::vector<Rid> rids = vector_blobs(replaced_, true);
        for (size_t i = 0; i < rids.size(); ++i) EXPECT_TRUE(engine->update_record(rids[i], packed(vs[i])));
        return rids;
    }

    std::vector<std::vector<float>> replaced_;
    int updates_ = 0;
    std::set<uint64_t> answered_;  // every id a search answered while a call was held midway
};

INSTANTIATE_TEST_SUITE_P(Engines, VectorRestarts, kColumns, column_name);

// Every vector a reply acknowledged is found by itself after a restart: a restart right after
// its write, after more vector writes (which relink the earlier nodes), after other writes, and
// the restarts that follow, one of them of the other kind. The ways a vector comes: an
// embedding attached to a node or to a blob without one, a blob whose body is or is not its
// vector, and a blob updated to a new vector. The in-memory engine takes no vector from a body:
// an updated blob keeps the vector its create gave.
TEST_P(VectorRestarts, AcknowledgedVectorsAreFoundByThemselves) {
    using Vectors = std::vector<std::vector<float>>;
    struct Way {
        const char* name;
        std::function<std::vector<Rid>(const Vectors&)> write;
        bool updates = false;
        bool killed_midway = false;  // in the Killed column the call acknowledges nothing
    };
    const Way ways[] = {{"attached to nodes", [&](const Vectors& vs) { return attach_to_nodes(vs); }},
                        {"attached to blobs", [&](const Vectors& vs) { return attach_to_blobs(vs); }},
                        {"body = vector", [&](const Vectors& vs) { return blobs_of_their_vector(vs); }},
                        {"body != vector", [&](const Vectors& vs) { return labelled_blobs(vs); }},
                        {"body != vector, searched between its commits",
                         [&](const Vectors& vs) { return labelled_blobs_searched_midway(vs); }, false, true},
                        {"updated to a new vector", [&](const Vectors& vs) { return blobs_updated(vs); }, true}};
    struct Point {
        const char* name;
        std::function<void()> then;
    };
    const Point points[] = {
        {"at once", [] {}},
        {"after more vector writes", [&] { blobs_of_their_vector(testing::random_vectors(100, 7)); }},
        {"after other writes", [&] { records(RecordKind::Node, 200); }},
    };
    struct Acked {
        std::string label;
        Rid rid;
        std::vector<float> vector;
    };
    std::vector<Acked> acked;
    auto check = [&](const std::string& when) {
        for (const Acked& a : acked)
            EXPECT_EQ(searched(a.vector, 1), std::vector<Rid>{a.rid}) << a.label << ", " << when;
        for (uint64_t id : answered_)
            EXPECT_TRUE(engine->lookup_by_rid(Rid(id)).value()) << "a hit answered midway is missing, " << when;
    };
    uint32_t seed = 0;
    for (const Point& point : points) {
        vector_recovery_ended();  // the call held midway meets its fault in its own commit
        for (const Way& way : ways) {
            const Vectors vs = testing::random_vectors(8, ++seed);
            const std::vector<Rid> rids = way.write(vs);
            ASSERT_EQ(rids.size(), way.killed_midway && killed() ? 0 : vs.size()) << way.name;
            for (size_t i = 0; i < rids.size(); ++i) {
                // The vector the update replaced, in the in-memory engine.
                const auto& vector = way.updates && !file() ? replaced_[i] : vs[i];
                acked.push_back({std::string(way.name) + ", restarted " + point.name, rids[i], vector});
            }
        }
        point.then();
        restart();
        check("after the first restart");
    }
    restart_crossed();
    check("after a restart of the other kind");
    restart();
    check("after a third restart");
}

// An updated blob is searched by its current body, the old vector gone; a blob updated to a
// body that is no vector leaves the search.
TEST_P(VectorRestarts, AnUpdatedBlobIsSearchedByItsCurrentBody) {
    const auto vs = testing::random_vectors(2, 3);
    const auto& old = vs[0];
    const auto& now = vs[1];
    const auto made = blobs_of_their_vector({old, old});
    const Rid vector_rid = made[0], label_rid = made[1];
    ASSERT_TRUE(engine->update_record(vector_rid, packed(now)));
    ASSERT_TRUE(engine->update_record(label_rid, bytes_of("no longer a vector")));
    auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto hits = engine->ann_search(now, 5, kLatestAsOf).value();
        if (!file()) {
            // Vectors stay as their create gave them.
            ASSERT_EQ(hits.size(), 2u);
            return;
        }
        ASSERT_EQ(hits.size(), 1u);  // the other one left the search
        EXPECT_EQ(Rid(hits[0].id), vector_rid);
        EXPECT_LT(hits[0].distance, 1e-5);
        EXPECT_GT(engine->ann_search(old, 1, kLatestAsOf).value().at(0).distance, 0.1);
    };
    check("running");
    restart();
    check("after a restart");
    restart_crossed();
    check("after a restart of the other kind");
    restart();
    check("after a third restart");
}

}  // namespace
}  // namespace orvanel::engine
