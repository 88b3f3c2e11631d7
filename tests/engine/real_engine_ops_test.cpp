// The record, read, vector, tombstone and episode bodies answered through the Engine interface
// over the registry's default database, and kept after a restart.
#include <gtest/gtest.h>

#include "fixture.h"

namespace orvanel::engine::testing {
namespace {

// Joins the engine fixture to a gtest fixture. Gtest builds a new object for each test, so tests
// share no engine, while a second boot_ok within one test opens what the first engine left on
// disk.
class RealEngineOps : public EngineFixture, public ::testing::Test {};

TEST_F(RealEngineOps, EpisodesAndCountsThroughTheDefaultDatabase) {
    {
        auto engine = boot_ok();
        EpisodeInput input;
        input.actor = "agent-1";
        input.intent = 2;
        input.subject_rids = {Rid::make(1, 0)};
        // Parentheses matter here: this is ten bytes of value 7, where braces would give the two
        // bytes 10 and 7.
        input.payload = Bytes(10, 7);
        auto recorded = engine->record_episode(input);
        ASSERT_TRUE(recorded) << recorded.error().display();
        EXPECT_EQ(recorded->id.high, 10u);

        auto published = engine->publish_intent(IntentInput{"agent-2", {Rid::make(1, 0)}, 3});
        ASSERT_TRUE(published);

        episode::EpisodeQuery query;
        query.limit = 10;
        auto page = engine->query_episodes(query);
        ASSERT_TRUE(page);
        // The published intent is stored as an episode too, so one recorded episode and one intent
        // make two rows. Two is under the limit of 10, hence no next_after.
        ASSERT_EQ(page->rows.size(), 2u);
        EXPECT_FALSE(page->next_after);
        auto streamed = engine->stream_episodes({});
        ASSERT_TRUE(streamed);
        EXPECT_EQ(streamed->size(), 2u);

        CountQuery count;
        count.kind = RecordKind::Node;
        auto counted = engine->count_records(count);
        ASSERT_TRUE(counted);
        // Episodes do not count as nodes, and naming a subject rid creates no record, so the node
        // counter is still zero.
        EXPECT_EQ(counted->count, 0u);
        EXPECT_EQ(counted->source, CountSource::Counter);

        // No record has this rid. The batch call still succeeds and reports the failure by listing
        // the rid in its result.
        auto missing = engine->tombstone_at_batch({{Rid::make(1, 4096), 5}});
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->size(), 1u);
        // The first engine closes its databases and leaves scope before the second boot opens the
        // same data.
        ASSERT_TRUE(engine->close_all_databases());
    }
    auto engine = boot_ok();
    auto streamed = engine->stream_episodes({});
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->size(), 2u) << "episodes survive a restart";
    auto chain = engine->get_episode_chain(EpisodeChainQuery{});
    EXPECT_TRUE(chain) << chain.error().display();
}

TEST_F(RealEngineOps, RecordWritesAndTransactionsThroughTheDefaultDatabase) {
    Rid kept;
    {
        auto engine = boot_ok();
        RecordHeader header;
        header.kind = RecordKind::Node;
        auto created = engine->create_record(header, Bytes{1, 2, 3});
        ASSERT_TRUE(created) << created.error().display();
        kept = *created;
        ASSERT_TRUE(engine->update_record(kept, Bytes{4, 5}));
        auto read = engine->lookup_by_rid(kept);
        // Two checks in one: the call succeeded, and the optional inside it holds a record.
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->body, (Bytes{4, 5}));

        auto tx = engine->begin_transaction();
        ASSERT_TRUE(tx);
        auto provisional = engine->create_record(header, Bytes{9});
        ASSERT_TRUE(provisional);
        // Inside an open transaction a create answers with a provisional rid, marked by bucket
        // 0xFFFE. It is not used again after the commit.
        EXPECT_EQ(provisional->bucket(), 0xFFFE);
        ASSERT_TRUE(engine->commit_transaction());

        auto gone = engine->bulk_insert({RecordInput{header, Bytes{7}}, RecordInput{header, Bytes{8}}});
        ASSERT_TRUE(gone);
        ASSERT_TRUE(engine->delete_record(gone->at(0)));
        EXPECT_EQ(engine->delete_record(Rid::make(1, 999)).error().display(), "record not found: Rid(#1:999)");
        ASSERT_TRUE(engine->close_all_databases());
    }
    auto engine = boot_ok();
    CountQuery count;
    count.kind = RecordKind::Node;
    auto counted = engine->count_records(count);
    ASSERT_TRUE(counted);
    // 1 + 1 + 2 - 1 = 3. The update and the failed delete leave the count alone.
    EXPECT_EQ(counted->count, 3u) << "one create, one committed create, two bulk creates, one delete";
    auto read = engine->lookup_by_rid(kept);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->body, (Bytes{4, 5}));
}

TEST_F(RealEngineOps, VectorsThroughTheDefaultDatabase) {
    const std::vector<float> a(64, 1.0f);
    std::vector<float> b(64, 1.0f);
    // One changed component sets b apart from a, so a search for either vector has a clear nearest
    // match.
    b[0] = -5.0f;
    RecordHeader blob;
    blob.kind = RecordKind::VectorBlob;
    Rid first;
    {
        auto engine = boot_ok();
        auto created = engine->bulk_create_vector_blobs({{blob, Bytes{1}, a}, {blob, Bytes{2}, b}});
        ASSERT_TRUE(created) << created.error().display();
        ASSERT_EQ(created->rids.size(), 2u);
        first = created->rids[0];
        auto hits = engine->ann_search(a, 1, kLatestAsOf);
        ASSERT_TRUE(hits);
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ(hits->front().id, first.raw());
        ASSERT_TRUE(engine->tombstone_vector_blob(created->rids[1]));

        RecordHeader node;
        node.kind = RecordKind::Node;
        auto target = engine->create_record(node, Bytes{3});
        ASSERT_TRUE(target);
        // Attaches the same vector as the blob just tombstoned, so after the restart a search for
        // b can find it through the embedding alone.
        auto attached = engine->bulk_attach_embeddings({{*target, b}});
        ASSERT_TRUE(attached);
        EXPECT_EQ(attached->inserted, 1u);
        ASSERT_TRUE(engine->close_all_databases());
    }
    auto engine = boot_ok();
    // Asks for three although two vectors are live, so a tombstoned blob that came back would show
    // up as an extra hit.
    auto hits = engine->ann_search(b, 3, kLatestAsOf);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u) << "the deleted blob stays gone, the embedding stays";
    EXPECT_NE(hits->front().id, first.raw());
    EXPECT_EQ(hits->back().id, first.raw());
}

}  // namespace
}  // namespace orvanel::engine::testing
