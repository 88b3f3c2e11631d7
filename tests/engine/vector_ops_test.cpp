// Vector operations: searches against exact nearest neighbours over the visible vectors, bulk
// vector-blob creates, deletes and time tombstones that searches honour (also after a restart),
// and embeddings attached to other records.
#include "engine/file/ops/vector_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "engine/file/ops/count_ops.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/tombstone_ops.h"
#include "engine/file/ops/transactions.h"
#include "fixture.h"
#include "hnsw/graph.h"
#include "store/high_water.h"
#include "support/scoped_fault.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

constexpr size_t kDims = 64;

std::vector<float> random_vector(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
}

Bytes body_of(const std::vector<float>& v) {
    Bytes b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double{a[i]} * b[i];
        na += double{a[i]} * a[i];
        nb += double{b[i]} * b[i];
    }
    return static_cast<float>(1.0 - dot / std::sqrt(na * nb));
}

std::vector<uint64_t> ids_of(const std::vector<AnnHit>& hits) {
    std::vector<uint64_t> ids;
    for (const AnnHit& h : hits) ids.push_back(h.id);
    return ids;
}

struct Stored {
    Rid rid;
    std::vector<float> vector;
    int64_t valid_at;
};

// The k nearest of the vectors visible at `as_of` (every test record stays open).
std::vector<uint64_t> exact_nearest(const std::vector<Stored>& all, const std::vector<float>& q, size_t k,
                                    int64_t as_of) {
    std::vector<std::pair<float, uint64_t>> scored;
    for (const Stored& s : all)
        if (s.valid_at <= as_of) scored.push_back({cosine_distance(q, s.vector), s.rid.raw()});
    std::sort(scored.begin(), scored.end());
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < std::min(k, scored.size()); ++i) ids.push_back(scored[i].second);
    return ids;
}

TEST(VectorOps, SearchFindsTheExactNearestAmongTheVisibleVectors) {
    TestDatabase db;
    std::mt19937 rng(11);
    std::vector<Stored> all;
    // Half through single creates, half through one bulk create; valid_at spread over 0..99.
    std::vector<VectorBlobInput> bulk;
    for (int i = 0; i < 600; ++i) {
        std::vector<float> v = random_vector(rng);
        const int64_t valid_at = static_cast<int64_t>(rng() % 100);
        if (i % 2 == 0) {
            auto rid = create_record(*db, header_of(RecordKind::VectorBlob, valid_at), body_of(v));
            ASSERT_TRUE(rid);
            all.push_back({*rid, v, valid_at});
        } else {
            bulk.push_back({header_of(RecordKind::VectorBlob, valid_at), Bytes{'x'}, v});
        }
    }
    std::vector<VectorBlobInput> bulk_copy = bulk;
    auto outcome = bulk_create_vector_blobs(*db, std::move(bulk_copy), MonoClock::now());
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->rids.size(), bulk.size());
    for (size_t i = 0; i < bulk.size(); ++i) all.push_back({outcome->rids[i], bulk[i].vector, bulk[i].header.valid_at});

    constexpr size_t k = 10;
    size_t found = 0, wanted = 0;
    for (int q = 0; q < 30; ++q) {
        const std::vector<float> query = random_vector(rng);
        for (int64_t as_of : {kLatestAsOf, int64_t{50}}) {
            const auto hits = ann_search(*db, query, k, as_of);
            const auto exact = exact_nearest(all, query, k, as_of);
            ASSERT_EQ(hits.size(), k);
            for (size_t i = 0; i < hits.size(); ++i) {
                // Every hit is visible, at its true distance, nearest first.
                auto it =
                    std::find_if(all.begin(), all.end(), [&](const Stored& s) { return s.rid.raw() == hits[i].id; });
                ASSERT_NE(it, all.end());
                EXPECT_LE(it->valid_at, as_of);
                EXPECT_NEAR(hits[i].distance, cosine_distance(query, it->vector), 1e-4);
                if (i > 0) {
                    EXPECT_LE(hits[i - 1].distance, hits[i].distance);
                }
            }
            for (uint64_t id : ids_of(hits)) found += std::count(exact.begin(), exact.end(), id);
            wanted += exact.size();
        }
    }
    EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.9) << found << " of " << wanted;

    // Before every valid_at nothing is visible; wrong lengths and k = 0 find nothing.
    EXPECT_TRUE(ann_search(*db, all[0].vector, k, -1).empty());
    EXPECT_TRUE(ann_search(*db, std::vector<float>(kDims - 1, 1.0f), k, kLatestAsOf).empty());
    EXPECT_TRUE(ann_search(*db, all[0].vector, 0, kLatestAsOf).empty());
    // A vector finds itself first.
    EXPECT_EQ(ann_search(*db, all[7].vector, 1, kLatestAsOf).at(0).id, all[7].rid.raw());
}

TEST(VectorOps, KBeyondTheVisibleVectorsReturnsThemAllNearestFirst) {
    TestDatabase db;
    std::mt19937 rng(3);
    std::vector<Stored> all;
    for (int i = 0; i < 5; ++i) {
        std::vector<float> v = random_vector(rng);
        auto rid = create_record(*db, header_of(RecordKind::VectorBlob, 10), body_of(v));
        ASSERT_TRUE(rid);
        all.push_back({*rid, v, 10});
    }
    const std::vector<float> query = random_vector(rng);
    EXPECT_EQ(ids_of(ann_search(*db, query, 50, kLatestAsOf)), exact_nearest(all, query, 50, kLatestAsOf));
}

TEST(VectorOps, BulkCreateRefusesItemsAndNeverRewritesANamedRecord) {
    TestDatabase db;
    std::mt19937 rng(5);
    auto victim = create_record(*db, header_of(RecordKind::Node), bytes_of("victim"));
    ASSERT_TRUE(victim);
    const std::vector<float> v = random_vector(rng), other = random_vector(rng);

    RecordHeader named = header_of(RecordKind::VectorBlob);
    named.rid = *victim;
    std::vector<VectorBlobInput> items{
        // Stored with a body that is another vector: the item's vector is what gets indexed.
        {header_of(RecordKind::VectorBlob), body_of(other), v},
        {header_of(RecordKind::Node), bytes_of("n"), v},
        {header_of(RecordKind::VectorBlob), bytes_of("e"), {}},
        {named, bytes_of("named"), other},
        {header_of(RecordKind::VectorBlob), bytes_of("short"), {1.0f, 2.0f}},
    };
    auto outcome = bulk_create_vector_blobs(*db, items, MonoClock::now());
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(outcome->rids.size(), 3u);
    EXPECT_EQ(outcome->failures,
              (std::vector<BulkCreateRefusal>{{1, "BulkCreateVectorBlobs requires RecordKind::VectorBlob, got Node"},
                                              {2, "vector payload must be non-empty"}}));
    for (Rid rid : outcome->rids) EXPECT_EQ(rid.bucket(), to_byte(RecordKind::VectorBlob));
    EXPECT_NE(outcome->rids[1], *victim);
    EXPECT_EQ((*lookup_by_rid(*db, *victim))->body, bytes_of("victim"));
    EXPECT_EQ((*lookup_by_rid(*db, outcome->rids[0]))->body, body_of(other));
    EXPECT_EQ(count_of(*db, RecordKind::VectorBlob), 3u);
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);

    const auto& graph = *db->ann->hnsw();
    EXPECT_TRUE(graph.contains(outcome->rids[0].raw()));
    EXPECT_TRUE(graph.contains(outcome->rids[1].raw()));
    EXPECT_FALSE(graph.contains(outcome->rids[2].raw()));  // a vector of the wrong length
    const auto hit = ann_search(*db, v, 1, kLatestAsOf);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, outcome->rids[0].raw());
    EXPECT_NEAR(hit[0].distance, 0.0f, 1e-5);

    // Nothing acceptable: nothing written, the refusals and a time still reported.
    const auto before = store::wal_high_water(db->layout.wal);
    auto none = bulk_create_vector_blobs(*db, {items[1], items[2]}, MonoClock::now());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rids.empty());
    EXPECT_EQ(none->failures.size(), 2u);
    EXPECT_EQ(none->failures[1].index, 1u);
    EXPECT_EQ(store::wal_high_water(db->layout.wal), before);
}

// Every way a vector blob ends: searches at later times no longer return it, searches before
// the end still do, and so after a restart.
TEST(VectorOps, EndedAndDeletedVectorsAreNotFoundAfterwardsAlsoAfterARestart) {
    TestDatabase db;
    std::mt19937 rng(9);
    std::vector<std::vector<float>> v;
    std::vector<Rid> rid;
    for (int i = 0; i < 6; ++i) {
        v.push_back(random_vector(rng));
        auto created = create_record(*db, header_of(RecordKind::VectorBlob, 100), body_of(v.back()));
        ASSERT_TRUE(created);
        rid.push_back(*created);
    }
    const int64_t ended_at = 500;
    ASSERT_TRUE(tombstone_at(*db, rid[0], ended_at));
    ASSERT_TRUE(tombstone_at_batch(*db, std::vector<TombstoneItem>{{rid[1], ended_at}, {rid[1], ended_at + 100}}));
    ASSERT_TRUE(delete_record(*db, rid[2]));
    ASSERT_TRUE(tombstone_vector_blob(*db, rid[3]));
    ASSERT_TRUE(truncate_kind(*db, RecordKind::Edge));  // another kind: no vector touched
    EXPECT_EQ(count_of(*db, RecordKind::VectorBlob), 2u);

    // Exact-match searches over the six vectors: (index, as_of, found).
    struct Case {
        int index;
        int64_t as_of;
        bool found;
    };
    const std::vector<Case> cases{
        {0, kLatestAsOf, false},    {0, ended_at, false},    {0, ended_at - 1, true}, {1, ended_at, true},
        {1, ended_at + 100, false}, {1, kLatestAsOf, false}, {2, kLatestAsOf, false}, {2, 200, false},
        {3, kLatestAsOf, false},    {4, kLatestAsOf, true},  {5, 200, true},          {5, 99, false},
    };
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const Case& c : cases) {
            const auto ids = ids_of(ann_search(*db, v[c.index], 6, c.as_of));
            EXPECT_EQ(std::count(ids.begin(), ids.end(), rid[c.index].raw()), c.found ? 1 : 0)
                << "vector " << c.index << " as_of " << c.as_of;
        }
    };
    check("while running");
    db.close_and_reopen();
    check("after a restart");
}

TEST(VectorOps, EmbeddingsAttachToLiveRecordsOnly) {
    TestDatabase db;
    std::mt19937 rng(13);
    auto node = create_record(*db, header_of(RecordKind::Node, 7), bytes_of("node"));
    auto gone = create_record(*db, header_of(RecordKind::Node), bytes_of("gone"));
    ASSERT_TRUE(node && gone && delete_record(*db, *gone));
    const std::vector<float> first = random_vector(rng), second = random_vector(rng);

    auto outcome = bulk_attach_embeddings(*db, std::vector<EmbeddingInput>{{*node, first},
                                                                           {*gone, first},
                                                                           {Rid::make(1, 1 << 20), first},
                                                                           {*node, {}},
                                                                           {*node, {1.0f}},
                                                                           {*node, second}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->inserted, 2u);
    EXPECT_EQ(outcome->missing, (std::vector<Rid>{*gone, Rid::make(1, 1 << 20), *node, *node}));
    // The second vector replaced the first; nothing was written, nothing counted.
    const auto hit = ann_search(*db, second, 2, kLatestAsOf);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, node->raw());
    EXPECT_NEAR(hit[0].distance, 0.0f, 1e-5);
    EXPECT_TRUE(ann_search(*db, second, 1, 6).empty());  // the node's own valid_at holds
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
    EXPECT_EQ((*lookup_by_rid(*db, *node))->body, bytes_of("node"));

    // Deleting the record, whatever its kind, deletes it and its embedding.
    ASSERT_TRUE(tombstone_vector_blob(*db, *node));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 0u);
    EXPECT_EQ(*lookup_by_rid(*db, *node), std::nullopt);
    EXPECT_TRUE(ann_search(*db, second, 1, kLatestAsOf).empty());
    auto never = tombstone_vector_blob(*db, Rid::make(5, 1 << 20));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind(), EngineError::Kind::RecordNotFound);
}

// A bulk call whose vectors only the node log holds writes its records unseen and makes them live
// once the log is durable. A write that names one of them in between (its id is easy to guess)
// finds no record: it is refused as not found and changes nothing, and the call ends as if it had
// not come: every record live, counted, and its own vector's nearest, also after a kill. The
// writes come while the call makes the node log durable, between its two commits.
TEST(VectorOps, AWriteToABlobABulkCallHasNotMadeLiveFindsNoRecord) {
    using Write = std::function<Status(Database&, Rid)>;
    struct Way {
        const char* name;
        Write write;
    };
    const std::vector<Way> ways = {
        {"DeleteRecord", [](Database& db, Rid rid) { return delete_record(db, rid); }},
        {"TombstoneVectorBlob", [](Database& db, Rid rid) { return tombstone_vector_blob(db, rid); }},
        {"UpdateRecord", [](Database& db, Rid rid) { return update_record(db, rid, bytes_of("other body")); }},
        {"TombstoneAt",
         [](Database& db, Rid rid) -> Status {
             ORVANEL_TRY(tombstone_at(db, rid, 5000));
             return {};
         }},
        {"BulkAttachEmbeddings",
         [](Database& db, Rid rid) -> Status {
             ORVANEL_ASSIGN(auto outcome, bulk_attach_embeddings(
                                              db, std::vector<EmbeddingInput>{{rid, std::vector<float>(kDims, 1)}}));
             if (outcome.missing == std::vector<Rid>{rid}) return fail(EngineError::record_not_found(rid));
             return {};
         }},
    };
    constexpr size_t kItems = 6;
    for (const Bytes& body : {Bytes{}, bytes_of("label")}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (body.empty() ? ", empty bodies" : ", labelled bodies"));
            TestDatabase db;
            std::mt19937 rng(17);
            std::vector<VectorBlobInput> items;
            for (size_t i = 0; i < kItems; ++i)
                items.push_back({header_of(RecordKind::VectorBlob), body, random_vector(rng)});

            size_t refused = 0;
            orvanel::testing::ScopedFault between(
                {{.op = fs::Op::Write, .path_contains = "hnsw.manifest", .error = 0, .hold = [&] {
                      std::vector<Rid> unseen;
                      {
                          const auto index = db->records->record_index().read();
                          for (const auto& [id, entry] : index.map())
                              if (!entry.live()) unseen.push_back(Rid(id));
                      }
                      EXPECT_EQ(unseen.size(), kItems);
                      const uint64_t wal = store::wal_high_water(db->layout.wal).value_or(0);
                      for (Rid rid : unseen) {
                          const Status written = way.write(*db, rid);
                          if (!written && written.error().kind() == EngineError::Kind::RecordNotFound) ++refused;
                      }
                      EXPECT_EQ(store::wal_high_water(db->layout.wal).value_or(0), wal);
                  }}});
            auto outcome = bulk_create_vector_blobs(*db, items, MonoClock::now());
            fs::faults::clear();
            EXPECT_EQ(refused, kItems) << "writes refused as not found";
            if (!outcome) {
                ADD_FAILURE() << "the call failed: " << outcome.error().display();
                continue;
            }
            ASSERT_EQ(outcome->rids.size(), kItems);

            auto every_item_stands = [&](const char* when) {
                SCOPED_TRACE(when);
                EXPECT_EQ(count_of(*db, RecordKind::VectorBlob), kItems);
                for (size_t i = 0; i < kItems; ++i) {
                    const Rid rid = outcome->rids[i];
                    auto stored = lookup_by_rid(*db, rid);
                    ASSERT_TRUE(stored && *stored) << rid.to_string();
                    EXPECT_EQ((*stored)->body, body);
                    EXPECT_EQ((*stored)->header.invalid_at, kOpen);
                    const auto hit = ann_search(*db, items[i].vector, 1, kLatestAsOf);
                    ASSERT_EQ(hit.size(), 1u) << rid.to_string();
                    EXPECT_EQ(hit[0].id, rid.raw());
                    EXPECT_NEAR(hit[0].distance, 0.0f, 1e-5);
                }
            };
            every_item_stands("at once");
            db.reopen();
            every_item_stands("after a kill");
        }
    }
}

// One rule for every call that writes a vector while the vector index's node log cannot take its
// appends (a full disk): a call whose vectors a record body holds is acknowledged, the log
// mended later (the next start takes each such vector from its body); a call whose vectors only
// the node log would hold (an attached embedding, a blob whose body is not its vector) is
// refused and leaves nothing: no record, no new body, no vector found. Never an error for a
// write that stays. Checked after a graceful close, after a kill, and after a kill with the
// vector manifest put back as it was before the calls, all while the disk is still full, and
// again once a later write has had room.
TEST(VectorOps, AWriteTheNodeLogCannotTakeIsAcknowledgedByItsBodyOrLeavesNothing) {
    using Write = std::function<Status(Database&, Rid, const std::vector<float>&)>;
    struct Way {
        const char* name;
        Write write;
        bool creates;  // a new record holds the vector, else `target`
        bool refused;  // under the fault
    };
    const VectorBlobInput labelled{header_of(RecordKind::VectorBlob), bytes_of("label"), {}};
    const std::vector<Way> ways = {
        {"CreateRecord",
         [](Database& db, Rid, const std::vector<float>& v) -> Status {
             ORVANEL_TRY(create_record(db, header_of(RecordKind::VectorBlob), body_of(v)));
             return {};
         },
         true, false},
        {"UpdateRecord",
         [](Database& db, Rid target, const std::vector<float>& v) { return update_record(db, target, body_of(v)); },
         false, false},
        {"BulkInsert",
         [](Database& db, Rid, const std::vector<float>& v) -> Status {
             ORVANEL_TRY(bulk_insert(db, {{header_of(RecordKind::VectorBlob), body_of(v)}}));
             return {};
         },
         true, false},
        {"CommitTransaction of a create",
         [](Database& db, Rid, const std::vector<float>& v) -> Status {
             ORVANEL_TRY(begin_transaction(db));
             ORVANEL_TRY(create_record(db, header_of(RecordKind::VectorBlob), body_of(v)));
             return commit_transaction(db);
         },
         true, false},
        {"CommitTransaction of an update",
         [](Database& db, Rid target, const std::vector<float>& v) -> Status {
             ORVANEL_TRY(begin_transaction(db));
             ORVANEL_TRY(update_record(db, target, body_of(v)));
             return commit_transaction(db);
         },
         false, false},
        {"BulkCreateVectorBlobs, body = vector",
         [](Database& db, Rid, const std::vector<float>& v) -> Status {
             ORVANEL_TRY(
                 bulk_create_vector_blobs(db, {{header_of(RecordKind::VectorBlob), body_of(v), v}}, MonoClock::now()));
             return {};
         },
         true, false},
        {"BulkCreateVectorBlobs, body != vector",
         [&](Database& db, Rid, const std::vector<float>& v) -> Status {
             VectorBlobInput item = labelled;
             item.vector = v;
             ORVANEL_TRY(bulk_create_vector_blobs(db, {std::move(item)}, MonoClock::now()));
             return {};
         },
         true, true},
        {"BulkAttachEmbeddings",
         [](Database& db, Rid target, const std::vector<float>& v) -> Status {
             ORVANEL_TRY(bulk_attach_embeddings(db, std::vector<EmbeddingInput>{{target, v}}));
             return {};
         },
         false, true},
    };
    enum class Stop { Graceful, Killed, KilledOlderManifest };
    for (const Way& way : ways) {
        for (const Stop stop : {Stop::Graceful, Stop::Killed, Stop::KilledOlderManifest}) {
            SCOPED_TRACE(std::string(way.name) + (stop == Stop::Graceful ? ", graceful close"
                                                  : stop == Stop::Killed ? ", killed"
                                                                         : ", killed, older vector manifest"));
            TestDatabase db;
            // A node log that gives no current node (every copy older than its blob's update)
            // has the start refill from the bodies after ready: here before it, to be checked.
            db.env().set("ORVANEL_HNSW_REBUILD_ON_OPEN", "1");
            std::mt19937 rng(21);
            std::vector<Rid> targets;
            std::vector<std::vector<float>> originals, vs;
            for (int i = 0; i < 40; ++i) {
                originals.push_back(random_vector(rng));
                auto rid = create_record(*db, header_of(RecordKind::VectorBlob), body_of(originals.back()));
                ASSERT_TRUE(rid);
                targets.push_back(*rid);
            }
            for (int i = 0; i < 40; ++i) vs.push_back(random_vector(rng));
            const fs::Path manifest = db->layout.indexes / "hnsw.manifest";
            ASSERT_TRUE(db->ann->sync_node_log());
            const auto older_manifest = fs::read_file(manifest);
            ASSERT_TRUE(older_manifest);
            std::vector<bool> acked;
            if (stop == Stop::KilledOlderManifest) {
                // Acknowledged after the copy: only the log can tell that its records count.
                ASSERT_TRUE(way.write(*db, targets[0], vs[0]));
                acked.push_back(true);
            }

            // The node-log bucket cannot grow: calls run until one met the fault, and one more.
            {
                orvanel::testing::ScopedFault fault({{fs::Op::Allocate, "data.9001", ENOSPC, 0, -1}});
                size_t met = 0;
                while (met < 2 && acked.size() + 1 < targets.size()) {
                    const size_t i = acked.size();
                    const int before = fs::faults::injected();
                    const Status written = way.write(*db, targets[i], vs[i]);
                    if (met > 0 || fs::faults::injected() > before) ++met;
                    acked.push_back(written.has_value());
                    if (met == 0) {
                        ASSERT_TRUE(written) << i << ": " << written.error().display();
                    } else if (way.refused) {
                        ASSERT_FALSE(written) << i << ": a call the node log could not hold was acknowledged";
                        EXPECT_EQ(written.error().kind(), EngineError::Kind::DiskFull) << written.error().display();
                        EXPECT_NE(written.error().display().find("data.9001"), std::string::npos);
                    } else {
                        EXPECT_TRUE(written) << i << ": an error for a write that stays: " << written.error().display();
                    }
                }
                ASSERT_EQ(met, 2u) << "no call met the fault";
                if (stop == Stop::Graceful) (void)close_database(*db);
            }
            db.close();
            if (stop == Stop::KilledOlderManifest) {
                ASSERT_TRUE(fs::replace_file(manifest, *older_manifest));
            }
            db.reopen();

            auto holds_what_was_acknowledged = [&](const char* when) {
                SCOPED_TRACE(when);
                const size_t made = std::count(acked.begin(), acked.end(), true);
                const uint64_t blobs = 40 + (way.creates ? made : 0);
                EXPECT_EQ(db->counts->get(to_byte(RecordKind::VectorBlob)), blobs);
                auto scanned = count_records_scan(*db, RecordKind::VectorBlob, 0, std::nullopt);
                ASSERT_TRUE(scanned);
                EXPECT_EQ(*scanned, blobs);
                for (size_t i = 0; i < acked.size(); ++i) {
                    const auto hit = ann_search(*db, vs[i], 1, kLatestAsOf);
                    ASSERT_EQ(hit.size(), 1u) << i;
                    if (!acked[i]) {
                        EXPECT_GT(hit[0].distance, 1e-3f) << i << ": the refused vector is found";
                        auto stored = lookup_by_rid(*db, targets[i]);
                        ASSERT_TRUE(stored && *stored);
                        EXPECT_EQ((*stored)->body, body_of(originals[i])) << i;
                        continue;
                    }
                    EXPECT_NEAR(hit[0].distance, 0.0f, 1e-5) << i << ": an acknowledged vector is not found";
                    if (!way.creates) {
                        EXPECT_EQ(hit[0].id, targets[i].raw()) << i;
                    }
                    auto stored = lookup_by_rid(*db, Rid(hit[0].id));
                    ASSERT_TRUE(stored && *stored) << i;
                }
            };
            holds_what_was_acknowledged("after the stop");
            // The disk has room again: the next call is acknowledged, and the log holds all.
            acked.push_back(true);
            ASSERT_TRUE(way.write(*db, targets[acked.size() - 1], vs[acked.size() - 1]));
            db.reopen();
            holds_what_was_acknowledged("after a later write and a kill");
        }
    }
}

}  // namespace
}  // namespace orvanel::engine
