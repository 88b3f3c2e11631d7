// Single-record writes and look-ups: every write checked on the indexes themselves (counters,
// property index, node-UUID map, read-view edges), and again after the database is reopened.
#include "engine/file/ops/record_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "engine/file/ops/tombstone_ops.h"
#include "engine/file/ops/transactions.h"
#include "fixture.h"
#include "hnsw/graph.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "support/held_sync.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

TEST(RecordOps, CreatesKeepEveryIndexInStepAcrossARestart) {
    TestDatabase db;
    auto a = create_record_with_properties(*db, node_input("n-a", "red"));
    auto b = create_record_with_properties(*db, node_input("n-b", "blue"));
    ASSERT_TRUE(a && b);
    auto edge = create_record_with_properties(
        *db, {bytes_of(edge_json("n-a", "n-b", "KNOWS")), {{"weight", int64_t{3}}}, header_of(RecordKind::Edge)});
    ASSERT_TRUE(edge) << edge.error().display();
    auto episode = create_record(*db, header_of(RecordKind::Episode), bytes_of("plain"));
    ASSERT_TRUE(episode);
    EXPECT_EQ(a->bucket(), to_byte(RecordKind::Node));
    EXPECT_EQ(edge->bucket(), to_byte(RecordKind::Edge));

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(count_of(*db, RecordKind::Node), 2u);
        EXPECT_EQ(count_of(*db, RecordKind::Edge), 1u);
        EXPECT_EQ(count_of(*db, RecordKind::Episode), 1u);
        EXPECT_EQ(indexed(*db, RecordKind::Node, "colour", std::string("red")), std::vector<uint64_t>{a->raw()});
        EXPECT_EQ(indexed(*db, RecordKind::Node, "id", std::string("n-b")), std::vector<uint64_t>{b->raw()});
        EXPECT_EQ(indexed(*db, RecordKind::Edge, "weight", int64_t{3}), std::vector<uint64_t>{edge->raw()});
        EXPECT_EQ(resolved(*db, "n-a"), a->raw());
        EXPECT_EQ(resolved(*db, "n-b"), b->raw());
        EXPECT_EQ(db->read_view->edge_count(), 1u);
        EXPECT_EQ(out_neighbours(*db, *a, {"KNOWS"}), std::vector<uint64_t>{b->raw()});

        auto node = lookup_by_rid(*db, *a);
        ASSERT_TRUE(node && *node);
        EXPECT_EQ((*node)->header.rid, *a);
        EXPECT_EQ((*node)->body, bytes_of("node n-a"));
        EXPECT_EQ((*node)->properties,
                  (std::vector<TypedProperty>{{"id", std::string("n-a")}, {"colour", std::string("red")}}));
        auto plain = lookup_by_rid(*db, *episode);
        ASSERT_TRUE(plain && *plain);
        EXPECT_EQ((*plain)->body, bytes_of("plain"));
        EXPECT_TRUE((*plain)->properties.empty());
    };
    check("while running");
    db.reopen();
    check("after a restart");
}

TEST(RecordOps, CreateIgnoresTheRidInTheClientHeader) {
    TestDatabase db;
    auto first = create_record(*db, header_of(RecordKind::Node), bytes_of("first"));
    ASSERT_TRUE(first);
    for (Rid named : {*first, Rid::make(1, 999)}) {
        RecordHeader h = header_of(RecordKind::Node);
        h.rid = named;
        auto rid = create_record(*db, h, bytes_of("second"));
        ASSERT_TRUE(rid);
        EXPECT_NE(*rid, named);
    }
    EXPECT_EQ((*lookup_by_rid(*db, *first))->body, bytes_of("first"));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 3u);
}

// The deleted flag is the store's own: a create that carried it from the client would be
// acknowledged and counted, yet never read back. Every create path stores a live record and
// keeps the other flags as sent.
TEST(RecordOps, ACreateAlwaysStoresALiveRecord) {
    TestDatabase db;
    RecordHeader flagged = header_of(RecordKind::Node);
    flagged.flags = kFlagDeleted | kFlagEdge;
    auto single = create_record(*db, flagged, bytes_of("single"));
    auto typed = create_record_with_properties(*db, {bytes_of("typed"), {{"colour", std::string("red")}}, flagged});
    auto bulk = bulk_insert(*db, {{flagged, bytes_of("bulk")}});
    ASSERT_TRUE(begin_transaction(*db));
    ASSERT_TRUE(create_record(*db, flagged, bytes_of("in a transaction")));
    ASSERT_TRUE(commit_transaction(*db));
    ASSERT_TRUE(single && typed && bulk);

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(count_of(*db, RecordKind::Node), 4u);
        EXPECT_EQ(db->records->iter_live().size(), 4u);
        for (Rid rid : {*single, *typed, bulk->at(0)}) {
            auto got = lookup_by_rid(*db, rid);
            ASSERT_TRUE(got && *got);
            EXPECT_EQ((*got)->header.flags, kFlagEdge);
        }
    };
    check("while running");
    db.reopen();
    check("after a restart");
}

// A client body that itself begins with the blob's magic is stored behind an empty prefix and
// comes back whole, through every write path.
TEST(RecordOps, ClientBodyBeginningWithTheMagicComesBackWhole) {
    const Bytes tricky{0xFE, 0xED, 0xBE, 0xEF, 0xFF, 0xFF, 0x00, 0x00, 'x'};
    const Bytes magic_only{0xFE, 0xED, 0xBE, 0xEF};
    for (const Bytes& body : {tricky, magic_only}) {
        TestDatabase db;
        auto created = create_record(*db, header_of(RecordKind::Node), body);
        ASSERT_TRUE(created);
        auto with_props = create_record_with_properties(*db, {body, {}, header_of(RecordKind::Episode)});
        ASSERT_TRUE(with_props);
        auto bulk = bulk_insert(*db, {{header_of(RecordKind::Node), body}});
        ASSERT_TRUE(bulk);
        auto updated = create_record(*db, header_of(RecordKind::Node), bytes_of("before"));
        ASSERT_TRUE(updated && update_record(*db, *updated, body));
        ASSERT_TRUE(begin_transaction(*db));
        ASSERT_TRUE(create_record(*db, header_of(RecordKind::Episode), body));
        ASSERT_TRUE(commit_transaction(*db));

        std::vector<Rid> rids{*created, *with_props, bulk->front(), *updated};
        for (const auto& h : db->records->iter_live())
            if (h.kind == RecordKind::Episode && h.rid != *with_props) rids.push_back(h.rid);
        for (Rid rid : rids) {
            auto got = lookup_by_rid(*db, rid);
            ASSERT_TRUE(got) << got.error().display();
            ASSERT_TRUE(*got);
            EXPECT_EQ((*got)->body, body) << rid.to_string();
            EXPECT_TRUE((*got)->properties.empty());
        }
        EXPECT_EQ(rids.size(), 5u);
    }
}

TEST(RecordOps, NodeUuidIsTheFirstIdPropertyWhenItIsText) {
    struct Case {
        const char* name;
        std::vector<TypedProperty> props;
        bool registers;
    };
    const std::vector<Case> cases{
        {"text id", {{"name", std::string("x")}, {"id", std::string("node-a")}}, true},
        {"integer id", {{"id", int64_t{5}}}, false},
        {"empty id", {{"id", std::string()}}, false},
        // A repeated key reads back with its last value: the UUID follows what is read back.
        {"repeated id, last is text", {{"id", int64_t{5}}, {"id", std::string("node-a")}}, true},
        {"repeated id, last is an integer", {{"id", std::string("node-a")}, {"id", int64_t{5}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        auto rid = create_record_with_properties(*db, {bytes_of("n"), c.props, header_of(RecordKind::Node)});
        ASSERT_TRUE(rid);
        EXPECT_EQ(db->read_view->node_uuid_count(), c.registers ? 1u : 0u);
        if (c.registers) {
            EXPECT_EQ(resolved(*db, "node-a"), rid->raw());
        }
        db.reopen();
        EXPECT_EQ(db->read_view->node_uuid_count(), c.registers ? 1u : 0u);
    }
    // Only Nodes carry UUIDs.
    TestDatabase db;
    ASSERT_TRUE(
        create_record_with_properties(*db, {bytes_of("{}"), {{"id", std::string("e")}}, header_of(RecordKind::Edge)}));
    EXPECT_EQ(db->read_view->node_uuid_count(), 0u);
}

TEST(RecordOps, PropertiesOnVectorBlobsAndSegmentsAreRefusedBeforeWriting) {
    TestDatabase db;
    for (RecordKind kind : {RecordKind::VectorBlob, RecordKind::EdgeSegment}) {
        auto refused = create_record_with_properties(*db, {bytes_of("b"), {{"k", int64_t{1}}}, header_of(kind)});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), EngineError::Kind::Codec);
        EXPECT_EQ(refused.error().display(),
                  "codec: typed properties are only supported on Node, Edge, and Episode records; got " +
                      std::string(record_kind_name(kind)));
        EXPECT_EQ(count_of(*db, kind), 0u);
        EXPECT_TRUE(create_record_with_properties(*db, {bytes_of("b"), {}, header_of(kind)}));
        EXPECT_EQ(count_of(*db, kind), 1u);
    }
    EXPECT_EQ(db->records->iter_live().size(), 2u);
}

// A vector blob whose body holds exactly the index's dimensions in f32 values enters the
// vector index through every create path; any other length is created and counted only.
TEST(RecordOps, VectorBlobsOfTheIndexDimensionsAreIndexed) {
    TestDatabase db;
    ASSERT_TRUE(db->ann);
    auto vector_body = [](float seed) {
        std::vector<float> v(64);
        for (size_t i = 0; i < v.size(); ++i) v[i] = seed + static_cast<float>(i);
        Bytes b(v.size() * sizeof(float));
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    const RecordHeader h = header_of(RecordKind::VectorBlob);
    auto single = create_record(*db, h, vector_body(1));
    auto short_one = create_record(*db, h, Bytes(10, 1));
    auto bulk = bulk_insert(*db, {{h, vector_body(2)}, {h, Bytes(255, 1)}});
    ASSERT_TRUE(begin_transaction(*db));
    ASSERT_TRUE(create_record(*db, h, vector_body(3)));
    ASSERT_TRUE(commit_transaction(*db));
    ASSERT_TRUE(single && short_one && bulk);
    Rid committed;
    for (const auto& live : db->records->iter_live()) committed = std::max(committed, live.rid);

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(count_of(*db, RecordKind::VectorBlob), 5u);
        const auto& graph = *db->ann->hnsw();
        EXPECT_TRUE(graph.contains(single->raw()));
        EXPECT_TRUE(graph.contains((*bulk)[0].raw()));
        EXPECT_TRUE(graph.contains(committed.raw()));
        EXPECT_FALSE(graph.contains(short_one->raw()));
        EXPECT_FALSE(graph.contains((*bulk)[1].raw()));
    };
    check("while running");
    // After a clean close the index comes back from its node log; after a kill the open leaves
    // the refill to the background rebuild.
    db.close_and_reopen();
    check("after a clean close");
}

TEST(RecordOps, DeleteCountsOnceAndLeavesNothingToUpdate) {
    TestDatabase db;
    auto rid = create_record(*db, header_of(RecordKind::Node), bytes_of("x"));
    ASSERT_TRUE(rid && create_record(*db, header_of(RecordKind::Node), bytes_of("y")));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 2u);
    ASSERT_TRUE(delete_record(*db, *rid));
    ASSERT_TRUE(delete_record(*db, *rid));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
    EXPECT_EQ(*lookup_by_rid(*db, *rid), std::nullopt);

    auto update = update_record(*db, *rid, bytes_of("z"));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().kind(), EngineError::Kind::RecordNotFound);

    auto never = delete_record(*db, Rid::make(1, 4096));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind(), EngineError::Kind::RecordNotFound);
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);

    db.reopen();
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
    EXPECT_EQ(*lookup_by_rid(*db, *rid), std::nullopt);
}

// Writes that rewrite or delete a stored record read it first. The delete is held in its log
// sync (its record still reads as live) while the other write starts: one that read the record
// then would commit behind the delete and bring the record back, or lower its count again.
TEST(RecordOps, ARacingRewriteNeverUndoesAnAcknowledgedDelete) {
    TestDatabase db;
    ASSERT_TRUE(create_record(*db, header_of(RecordKind::Node), bytes_of("stays")));
    const int64_t later = unix_micros_now() + 3'600'000'000;
    const std::vector<std::pair<const char*, std::function<void(Rid)>>> rewrites = {
        {"update", [&](Rid r) { (void)update_record(*db, r, bytes_of("u")); }},
        {"tombstone_at", [&](Rid r) { (void)tombstone_at(*db, r, later); }},
        {"tombstone_at_batch",
         [&](Rid r) {
             const TombstoneItem item{r, later};
             (void)tombstone_at_batch(*db, {&item, 1});
         }},
        {"delete", [&](Rid r) { (void)delete_record(*db, r); }},
    };
    for (const auto& [name, rewrite] : rewrites) {
        SCOPED_TRACE(name);
        auto rid = create_record(*db, header_of(RecordKind::Node), bytes_of("x"));
        ASSERT_TRUE(rid);
        bool deleted = false;
        std::atomic<bool> rewritten{false};
        {
            orvanel::testing::HeldSync held("wal");
            std::thread del([&] { deleted = delete_record(*db, *rid).has_value(); });
            held.wait_entered();
            std::thread other([&] {
                rewrite(*rid);
                rewritten = true;
            });
            // A write that read the record now queues its log record behind the held sync; one
            // that waits for the delete never does, so the wait ends at its bound (no failure).
            (void)orvanel::testing::eventually(
                [&] { return db->records->wal()->group_stats().waiting > 0 || rewritten; },
                std::chrono::milliseconds(300));
            held.release();
            del.join();
            other.join();
        }
        ASSERT_TRUE(deleted);
        EXPECT_EQ(*lookup_by_rid(*db, *rid), std::nullopt);
        EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
    }
    db.reopen();
    EXPECT_EQ(db->records->iter_live().size(), 1u);
}

TEST(RecordOps, UpdateReplacesTheBodyAndRestartsValidity) {
    TestDatabase db;
    auto rid = create_record_with_properties(*db, node_input("n-a", "red"));
    ASSERT_TRUE(rid);
    const int64_t before = unix_micros_now();
    ASSERT_TRUE(update_record(*db, *rid, bytes_of("new body")));
    const int64_t after = unix_micros_now();
    auto check = [&] {
        auto got = lookup_by_rid(*db, *rid);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->header.rid, *rid);
        EXPECT_EQ((*got)->body, bytes_of("new body"));
        EXPECT_TRUE((*got)->properties.empty());
        EXPECT_GE((*got)->header.valid_at, before);
        EXPECT_LE((*got)->header.valid_at, after);
        EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
    };
    check();
    // An update leaves the node-UUID map alone (a rebuild at the next open reads the new body).
    EXPECT_EQ(resolved(*db, "n-a"), rid->raw());
    db.reopen();
    check();
}

TEST(RecordOps, LookupOfADamagedBlobFailsWithTheReadersText) {
    TestDatabase db;
    // Written around the engine: a stored body that claims more blob than it holds.
    const Bytes damaged{0xFE, 0xED, 0xBE, 0xEF, 0x40, 0x00, 0x00, 0x00, 0x0A};
    auto rid = db->records->create(header_of(RecordKind::Node), damaged, "engine");
    ASSERT_TRUE(rid);
    auto got = lookup_by_rid(*db, *rid);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "codec: property prefix: declared length exceeds stored bytes");
    EXPECT_EQ(*lookup_by_rid(*db, Rid::make(1, 1 << 20)), std::nullopt);
}

// With a runtime, an edge delta at its capacity is folded on the runtime, not left to grow
// until the next maintenance tick; every edge stays reachable.
TEST(RecordOps, EdgeDeltaAtCapacityIsFoldedOnTheRuntime) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1}).value();
    auto db = open_database({.data_dir = dir.path(),
                             .name = "db1",
                             .page_cache_bytes = 0,
                             .read_view_delta_capacity = 8,
                             .context = {.env = &env, .runtime = &runtime}})
                  .value();
    auto hub = create_record_with_properties(*db, node_input("hub", "red"));
    ASSERT_TRUE(hub);
    std::vector<uint64_t> targets;
    for (int i = 0; i < 20; ++i) {
        const std::string uuid = "t-" + std::to_string(i);
        auto t = create_record_with_properties(*db, node_input(uuid, "blue"));
        ASSERT_TRUE(t);
        targets.push_back(t->raw());
        ASSERT_TRUE(create_record_with_properties(
            *db, {bytes_of(edge_json("hub", uuid, "LINKS")), {}, header_of(RecordKind::Edge)}));
    }
    std::sort(targets.begin(), targets.end());
    EXPECT_TRUE(orvanel::testing::eventually([&] { return db->read_view->out_delta_entries() < 8; }));
    EXPECT_EQ(out_neighbours(*db, *hub, {"LINKS"}), targets);
}

}  // namespace
}  // namespace orvanel::engine
