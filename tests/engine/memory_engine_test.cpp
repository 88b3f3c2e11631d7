// What only the in-memory engine does: its limits, its scores and its episode listing, and its
// maps under many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include "engine/memory/mock_engine.h"

namespace orvanel::engine {
namespace {

// Sets the kind alone; the other header fields keep their defaults.
RecordHeader header(RecordKind kind) {
    RecordHeader h;
    h.kind = kind;
    return h;
}

TEST(MemoryEngine, PastTheLastPositionNothingIsStored) {
    // Starting at kPositionMask leaves room for one record: the first create takes that position,
    // and each later one has to be refused.
    MockEngine engine(kPositionMask);
    ASSERT_EQ(engine.create_record(header(RecordKind::Node), {}).value(), Rid(kPositionMask));

    auto refused =
        engine.create_record_with_properties(CreateRecordInput{{}, {{"k", int64_t{1}}}, header(RecordKind::Node), 0});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "codec: position exceeds 48 bits");
    EXPECT_FALSE(engine.bulk_insert({RecordInput{header(RecordKind::Node), {}}}).has_value());
    // The bulk vector call reports refusals per item: the call itself succeeds, rids stays empty
    // and the failure carries the item's index, 0. The bulk insert above fails as a whole instead.
    auto vectors = engine.bulk_create_vector_blobs({VectorBlobInput{header(RecordKind::VectorBlob), {}, {1.0f}}});
    EXPECT_TRUE(vectors->rids.empty());
    EXPECT_EQ(vectors->failures, (std::vector<BulkCreateRefusal>{{0, "codec: position exceeds 48 bits"}}));

    // The same count is asked twice because it has two sources: an as-of of 0 is answered from the
    // kept counter, kLatestAsOf by a scan of the records. A refused create that had already raised
    // the counter would show as 2 against 1.
    EXPECT_EQ(engine.count_records(CountQuery{std::nullopt, 0, RecordKind::Node})->count, 1u);
    EXPECT_EQ(engine.count_records(CountQuery{std::nullopt, kLatestAsOf, RecordKind::Node})->count, 1u);
    EXPECT_EQ(engine.count_records(CountQuery{std::nullopt, 0, RecordKind::VectorBlob})->count, 0u);
    EXPECT_TRUE(engine.ann_search({1.0f}, 5, kLatestAsOf)->empty());
}

TEST(MemoryEngine, CosineScoresTiesByRidOtherLengthsSkipped) {
    MockEngine engine;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto made = engine.bulk_create_vector_blobs({
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {2, 0, 0}},          // 1: same direction
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {0, 1, 0}},          // 2: orthogonal
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {3e38f, 3e38f, 0}},  // 3: squares past f32, 45 degrees
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {1, 0, 0}},          // 4: same direction
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {-1, 0, 0}},         // 5: opposite
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {1, 0, 0, 0}},       // 6: another length
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {0, 0, 0}},          // 7: zero
        VectorBlobInput{header(RecordKind::VectorBlob), {}, {nan, 0, 0}},        // refused: never stored
    });
    // Rids run from 1 to 7, because the refused last item takes none; its failure names its index
    // in the input, 7.
    ASSERT_EQ(made->rids.size(), 7u);
    EXPECT_EQ(made->failures, (std::vector<BulkCreateRefusal>{{7, "vector component 0 is not finite"}}));

    // Traced for this query: 1 and 4 score 1, 3 scores about 0.707, 2 and 7 score 0, and 5 scores
    // -1. Equal scores are ordered by rid, hence 1 before 4 and 2 before 7. Vector 6 has four
    // components and isn't scored at all.
    auto hits = engine.ann_search({3, 0, 0}, 10, kLatestAsOf).value();
    std::vector<uint64_t> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 4, 3, 2, 7, 5}));
    EXPECT_FLOAT_EQ(hits[0].distance, 1.0f);
    // The field named distance holds the cosine, so larger is nearer. Here 3e38 squared is 9e76,
    // far past the float limit of about 3.4e38; a norm summed in floats would be infinite and lose
    // the 45 degrees.
    EXPECT_FLOAT_EQ(hits[2].distance, std::sqrt(0.5f));
    EXPECT_EQ(hits[3].distance, 0.0f);
    EXPECT_EQ(hits[5].distance, -1.0f);

    EXPECT_EQ(engine.ann_search({3, 0, 0}, 2, kLatestAsOf)->size(), 2u);
    const auto zero_query = engine.ann_search({0, 0, 0}, 10, kLatestAsOf).value();
    // A zero query has no direction: the six vectors of its length still come back, each with 0
    // and not the NaN that a division by a zero norm would give.
    ASSERT_EQ(zero_query.size(), 6u);
    for (const auto& h : zero_query) EXPECT_EQ(h.distance, 0.0f) << h.id;
    EXPECT_TRUE(engine.ann_search({}, 10, kLatestAsOf)->empty());
}

// Removing a vector moves another into its place: each one left must still score as its own.
TEST(MemoryEngine, VectorsLeftAfterRemovalsKeepTheirOwnScores) {
    MockEngine engine;
    std::vector<VectorBlobInput> items;
    // Six unit vectors on separate axes score 1 against themselves and 0 against each other, so a
    // score read from a neighbour's slot can't pass for the right one.
    for (size_t axis = 0; axis < 6; ++axis) {
        std::vector<float> v(6, 0.0f);
        v[axis] = 1.0f;
        items.push_back({header(RecordKind::VectorBlob), {}, v});
    }
    const auto rids = engine.bulk_create_vector_blobs(items)->rids;
    // Vectors leave the six-component group in three ways: two by delete, one by tombstone and one
    // by getting an embedding of another length. Only axes 2 and 4 remain.
    ASSERT_TRUE(engine.delete_record(rids[0]));
    ASSERT_TRUE(engine.delete_record(rids[3]));
    ASSERT_TRUE(engine.tombstone_vector_blob(rids[5]));
    ASSERT_EQ(engine.bulk_attach_embeddings({EmbeddingInput{rids[1], {1, 2}}})->inserted, 1u);  // moves to length 2
    for (size_t axis : {2u, 4u}) {
        auto hits = engine.ann_search(items[axis].vector, 10, kLatestAsOf).value();
        ASSERT_EQ(hits.size(), 2u) << axis;
        EXPECT_EQ((std::pair{Rid(hits[0].id), hits[0].distance}), (std::pair{rids[axis], 1.0f}));
        EXPECT_EQ(hits[1].distance, 0.0f);
    }
    // {2, 4} points the same way as {1, 2}, so the moved vector scores 1, and it is the only one
    // of length 2.
    EXPECT_EQ(engine.ann_search({2, 4}, 10, kLatestAsOf).value(), (std::vector<AnnHit>{{rids[1].raw(), 1.0f}}));
}

// Scores depend on directions alone, whatever the scale of a vector or of the query: a tiny
// vector once outscored everything (its norm underflowed to the floor), a huge one or a huge
// query scored 0 against all.
TEST(MemoryEngine, VectorsOfExtremeMagnitudeScoreByDirection) {
    MockEngine engine;
    // Squared as floats, 1e-25 becomes 0 and 1e20 becomes infinity. 1e-42 is below the smallest
    // normal float, so its components are already coarse before any arithmetic.
    const float scales[] = {1.0f, 1e-25f, 1e20f, 1e-42f, 3e37f};
    std::vector<VectorBlobInput> items;
    for (size_t axis = 0; axis < 5; ++axis) {
        std::vector<float> v(5);  // nearest its own axis
        for (size_t i = 0; i < v.size(); ++i) v[i] = (i == axis ? 1.0f : 0.1f) * scales[axis];
        items.push_back({header(RecordKind::VectorBlob), {}, v});
    }
    const auto rids = engine.bulk_create_vector_blobs(items)->rids;
    for (size_t axis = 0; axis < 5; ++axis) {
        for (float query_scale : {1.0f, 1e30f, 1e-30f}) {
            std::vector<float> q(5, 0.0f);
            q[axis] = query_scale;
            auto hits = engine.ann_search(q, 1, kLatestAsOf).value();
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(Rid(hits[0].id), rids[axis]) << axis << " at " << query_scale;
            // Each vector is 1 on its own axis and 0.1 on four others, so its norm is sqrt(1 + 4 *
            // 0.01) and the cosine is 1 / sqrt(1.04), about 0.981. The tolerance leaves room for
            // the rounding of the 1e-42 components; a wrong axis would score near 0.098.
            EXPECT_NEAR(hits[0].distance, 1.0f / std::sqrt(1.04f), 1e-2f) << axis << " at " << query_scale;
        }
    }
}

TEST(MemoryEngine, EpisodeListingFiltersSinceUntilAndActor) {
    MockEngine engine;
    EpisodeInput in;
    in.actor = "Ann";
    in.intent = 2;
    ASSERT_TRUE(engine.record_episode(in));
    // The two stamps must differ for the bounds to tell the rows apart.
    for (auto t0 = MonoClock::now(); MonoClock::now() - t0 < std::chrono::microseconds(2);) {
    }
    in.actor = "bob";
    ASSERT_TRUE(engine.record_episode(in));
    const auto all = engine.stream_episodes({}).value();
    ASSERT_EQ(all.size(), 2u);
    // The later row's own stamp serves as the bound, which puts one row exactly on the edge and
    // one before it.
    const int64_t t = all[1].valid_from;

    struct Case {
        const char* name;
        episode::EpisodeStreamFilter filter;
        size_t rows;
    };
    // The cases pin a half-open range: since keeps a row stamped t, until drops it, and both at t
    // leave nothing. Actor names match by exact case. An empty intents list still returns both
    // rows, as this engine ignores that filter.
    for (const Case& c :
         {Case{"since includes", {.since_micros = t}, 1}, Case{"until excludes", {.until_micros = t}, 1},
          Case{"since = until", {.since_micros = t, .until_micros = t}, 0}, Case{"actor exact", {.actor = "Ann"}, 1},
          Case{"actor case", {.actor = "ann"}, 0}, Case{"intents unread", {.intents = std::vector<uint8_t>{}}, 2}}) {
        SCOPED_TRACE(c.name);
        auto rows = engine.stream_episodes(c.filter).value();
        EXPECT_EQ(rows.size(), c.rows);
    }
}

// A vector blob tombstoned (which lowers the VectorBlob count and keeps the record), then
// deleted, leaves the count once.
TEST(MemoryEngine, DeletingATombstonedVectorBlobCountsItGoneOnce) {
    MockEngine engine;
    auto made = engine.bulk_create_vector_blobs({VectorBlobInput{header(RecordKind::VectorBlob), {}, {1.0f, 2.0f}},
                                                 VectorBlobInput{header(RecordKind::VectorBlob), {}, {2.0f, 1.0f}}});
    ASSERT_TRUE(made && made->rids.size() == 2u);
    ASSERT_TRUE(engine.tombstone_vector_blob(made->rids[0]));
    EXPECT_EQ(engine.count_records(CountQuery{std::nullopt, 0, RecordKind::VectorBlob})->count, 1u);
    ASSERT_TRUE(engine.delete_record(made->rids[0]));
    // The tombstone already took the counter from 2 to 1. A delete that lowered it again would
    // give 0 here, while the scan would still find the other blob.
    const auto counter = engine.count_records(CountQuery{std::nullopt, 0, RecordKind::VectorBlob}).value();
    const auto scan = engine.count_records(CountQuery{std::nullopt, kLatestAsOf, RecordKind::VectorBlob}).value();
    EXPECT_EQ(counter.count, 1u);
    EXPECT_EQ(scan.count, 1u);
}

// Runs body(t) for t in [0, n) on n threads released together.
template <typename Body>
void run_together(int n, Body body) {
    // The latch holds each thread until all n have arrived, so that the bodies overlap even when
    // one would finish before the next thread had started.
    std::latch ready(n);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        // t is captured by value because the loop goes on changing it; the latch and body are
        // captured by reference, which is sound only because the threads are joined before this
        // function returns.
        threads.emplace_back([&, t] {
            ready.arrive_and_wait();
            body(t);
        });
    }
    for (auto& th : threads) th.join();
}

// Episodes recorded at once list in the order of their ids, and their times never go back.
TEST(MemoryEngine, ConcurrentEpisodesListInIdAndTimeOrder) {
    MockEngine engine;
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    run_together(kThreads, [&](int t) {
        EpisodeInput in;
        in.actor = "a" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(engine.record_episode(in));
    });
    const auto rows = engine.stream_episodes({}).value();
    // An ASSERT inside the lambda ends only that thread's body, not the test, so the total of 1600
    // rows is checked here before the order is.
    ASSERT_EQ(rows.size(), size_t{kThreads * kEach});
    for (size_t i = 1; i < rows.size(); ++i) {
        // Ids must rise strictly, while times may be equal, since two episodes can fall in the
        // same microsecond.
        ASSERT_LT(rows[i - 1].id.low, rows[i].id.low) << "row " << i;
        ASSERT_LE(rows[i - 1].valid_from, rows[i].valid_from) << "row " << i;
    }
}

// Creates, deletes, searches, counts, finds, attaches and tombstones run at once; the maps
// stay whole (the sanitizer build watches them) and the counters end equal to full scans.
TEST(MemoryEngine, ManyThreadsLeaveCountersEqualToScans) {
    MockEngine engine;
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    run_together(kThreads, [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            // t * kRounds + i differs for each thread and round and stays below 2400, which a
            // float holds exactly.
            const float x = static_cast<float>(t * kRounds + i);
            const RecordKind kind = i % 3 == 0 ? RecordKind::Edge : RecordKind::Node;
            auto rid =
                engine.create_record_with_properties(CreateRecordInput{{1, 2}, {{"t", int64_t{t}}}, header(kind), 0});
            ASSERT_TRUE(rid.has_value());
            // The blob's header says Episode, one of the kinds compared at the end.
            auto v = engine.bulk_create_vector_blobs({VectorBlobInput{header(RecordKind::Episode), {}, {x, 1.0f}}});
            ASSERT_EQ(v->rids.size(), 1u);
            (void)engine.bulk_attach_embeddings({EmbeddingInput{*rid, {1.0f, x}}});
            (void)engine.ann_search({1.0f, x}, 3, kLatestAsOf);
            if (i % 2 == 0) {
                ASSERT_TRUE(engine.delete_record(*rid));
            }
            if (i % 5 == 0) (void)engine.tombstone_vector_blob(v->rids[0]);
            // Aims at a record made shortly before, often by another thread, so deletes of the
            // same rid can collide; the result is ignored for that reason. At 3 or below it falls
            // back to rid 1, as the unsigned subtraction would give 0 or wrap.
            if (i % 7 == 0) (void)engine.delete_record(Rid(rid->raw() > 3 ? rid->raw() - 3 : 1));
            if (i % 11 == 0) {
                FindByPropertyQuery query;
                query.property_name = "t";
                query.property_value = {'0'};
                (void)engine.find_by_property(query);
            }
            if (i % 13 == 0) (void)engine.count_records(CountQuery{PropertyFilter{"t", int64_t{t}}, 0, kind});
            // Removes this thread's edges from earlier rounds in one call, while other threads go
            // on creating and deleting theirs.
            if (i % 50 == 0)
                (void)engine.delete_by_property(DeleteByPropertyQuery{"t", std::to_string(t), RecordKind::Edge});
        }
    });

    // Runs after the join, when nothing writes any more: during the run a counter and a scan could
    // differ just because a write fell between the two calls.
    for (RecordKind kind : {RecordKind::Node, RecordKind::Edge, RecordKind::Episode}) {
        SCOPED_TRACE(record_kind_name(kind));
        const auto counter = engine.count_records(CountQuery{std::nullopt, 0, kind}).value();
        const auto scan = engine.count_records(CountQuery{std::nullopt, kLatestAsOf, kind}).value();
        // Makes sure the first count really came from the counter; if both were scans, their
        // agreement would prove nothing.
        EXPECT_EQ(counter.source, CountSource::Counter);
        EXPECT_EQ(counter.count, scan.count);
    }
}

}  // namespace
}  // namespace orvanel::engine
