// Transactions and bulk insert: provisional ids, commit and rollback, creates that never rewrite,
// node UUIDs under real ids, and indexes in step after a batch.
#include "engine/file/ops/transactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/file.h"
#include "core/log.h"
#include "engine/file/ops/count_ops.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/tombstone_ops.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/upkeep/wal_position.h"
#include "fixture.h"
#include "index/rid_uuid_index.h"
#include "store/high_water.h"
#include "support/scoped_fault.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

TEST(Transactions, BufferedWritesYieldProvisionalIdsAndAreInvisibleUntilCommit) {
    TestDatabase db;
    auto existing = create_record(*db, header_of(RecordKind::Node), bytes_of("old"));
    ASSERT_TRUE(existing);
    auto id = begin_transaction(*db);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 1u);

    auto first = create_record_with_properties(*db, node_input("n-a", "red"));
    ASSERT_TRUE(update_record(*db, *existing, bytes_of("new")));
    auto second = create_record_with_properties(*db, node_input("n-b", "blue"));
    ASSERT_TRUE(create_record(*db, header_of(RecordKind::Edge), bytes_of(edge_json("n-a", "n-b", "KNOWS"))));
    EXPECT_EQ(first->bucket(), kProvisionalBucket);
    EXPECT_EQ(second->raw(), first->raw() + 2) << "the update between them takes a place too";

    // Reads see only what is written.
    EXPECT_EQ(*lookup_by_rid(*db, *first), std::nullopt);
    EXPECT_EQ((*lookup_by_rid(*db, *existing))->body, bytes_of("old"));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
    EXPECT_EQ(db->read_view->node_uuid_count(), 0u);

    ASSERT_TRUE(commit_transaction(*db));
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(*lookup_by_rid(*db, *first), std::nullopt);
        EXPECT_EQ(count_of(*db, RecordKind::Node), 3u);
        EXPECT_EQ(count_of(*db, RecordKind::Edge), 1u);
        EXPECT_EQ((*lookup_by_rid(*db, *existing))->body, bytes_of("new"));
        // The UUIDs name the records the commit wrote, never a provisional id.
        const Rid a(resolved(*db, "n-a")), b(resolved(*db, "n-b"));
        ASSERT_EQ(a.bucket(), to_byte(RecordKind::Node));
        ASSERT_EQ(b.bucket(), to_byte(RecordKind::Node));
        auto node = lookup_by_rid(*db, a);
        ASSERT_TRUE(node && *node);
        EXPECT_EQ((*node)->body, bytes_of("node n-a"));
        EXPECT_EQ(indexed(*db, RecordKind::Node, "colour", std::string("red")), std::vector<uint64_t>{a.raw()});
        EXPECT_EQ(out_neighbours(*db, a, {"KNOWS"}), std::vector<uint64_t>{b.raw()});
    };
    check("after the commit");
    db.reopen();
    check("after a restart");
    EXPECT_EQ(*begin_transaction(*db), 1u);  // ids restart with the open
}

TEST(Transactions, OneTransactionAtATime) {
    TestDatabase db;
    auto first = begin_transaction(*db);
    ASSERT_TRUE(first);
    auto second = begin_transaction(*db);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              "codec: concurrent transactions not supported; commit or rollback the open tx first");
    ASSERT_TRUE(rollback_transaction(*db));
    EXPECT_EQ(*begin_transaction(*db), *first + 1);
    ASSERT_TRUE(commit_transaction(*db));
    // Neither needs an open transaction.
    EXPECT_TRUE(commit_transaction(*db));
    EXPECT_TRUE(rollback_transaction(*db));
}

TEST(Transactions, RollbackDiscardsEverythingBuffered) {
    TestDatabase db;
    auto kept = create_record(*db, header_of(RecordKind::Node), bytes_of("kept"));
    ASSERT_TRUE(kept);
    ASSERT_TRUE(begin_transaction(*db));
    ASSERT_TRUE(create_record_with_properties(*db, node_input("n-a", "red")));
    ASSERT_TRUE(update_record(*db, *kept, bytes_of("changed")));
    ASSERT_TRUE(delete_record(*db, *kept));
    // A bulk insert is never buffered, and a rollback does not undo it.
    auto bulk = bulk_insert(*db, {{header_of(RecordKind::Episode), bytes_of("bulk")}});
    ASSERT_TRUE(bulk);
    ASSERT_TRUE(rollback_transaction(*db));
    ASSERT_TRUE(commit_transaction(*db));

    EXPECT_EQ((*lookup_by_rid(*db, *kept))->body, bytes_of("kept"));
    EXPECT_EQ((*lookup_by_rid(*db, bulk->front()))->body, bytes_of("bulk"));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
    EXPECT_EQ(count_of(*db, RecordKind::Episode), 1u);
    EXPECT_EQ(db->read_view->node_uuid_count(), 0u);
    EXPECT_EQ(db->records->iter_live().size(), 2u);
}

// The open transaction holds at most kTxBufferLimit bytes: a write past it is refused and the
// transaction keeps what it held; those bytes are in the process's request memory budget until
// the commit is over.
TEST(Transactions, AWritePastTheBufferLimitIsRefusedAndTheTransactionKeepsWhatItHeld) {
    TestDatabase db;
    auto kept = create_record(*db, header_of(RecordKind::Node), bytes_of("kept"));
    ASSERT_TRUE(kept);
    const size_t budget_before = RequestMemory::process().in_use();
    ASSERT_TRUE(begin_transaction(*db));
    const Bytes body(kTxBufferLimit / 4 - 1024, 0x5a);
    std::vector<Rid> held;
    for (int i = 0; i < 3; ++i) {
        auto rid = create_record(*db, header_of(RecordKind::Episode), body);
        ASSERT_TRUE(rid);
        held.push_back(*rid);
    }
    EXPECT_GE(RequestMemory::process().in_use() - budget_before, 3 * body.size());
    ASSERT_TRUE(delete_record(*db, *kept));

    const std::string full = "transaction buffer full (67108864 bytes); commit or roll back the open transaction";
    for (int i = 0; i < 2; ++i) {
        auto refused = create_record(*db, header_of(RecordKind::Episode), Bytes(kTxBufferLimit / 4 + 8192, 0x5b));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), EngineError::Kind::ResourceExhausted);
        EXPECT_EQ(refused.error().display(), full);
    }
    auto refused_update = update_record(*db, *kept, Bytes(kTxBufferLimit / 4 + 8192, 0x5c));
    ASSERT_FALSE(refused_update);
    EXPECT_EQ(refused_update.error().display(), full);
    // The next write that fits is held, at the position after the last one held.
    auto fits = create_record(*db, header_of(RecordKind::Episode), bytes_of("small"));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->raw(), held.back().raw() + 1);

    ASSERT_TRUE(commit_transaction(*db));
    EXPECT_EQ(count_of(*db, RecordKind::Episode), 4u);
    EXPECT_EQ(*lookup_by_rid(*db, *kept), std::nullopt);
    EXPECT_EQ(RequestMemory::process().in_use(), budget_before);
}

// A create inside a transaction or a bulk insert whose header names an existing record makes a
// new record; only a buffered update rewrites by id.
TEST(Transactions, CreatesNeverRewriteTheRecordTheirHeaderNames) {
    TestDatabase db;
    auto victim = create_record(*db, header_of(RecordKind::Node), bytes_of("victim"));
    auto updated = create_record(*db, header_of(RecordKind::Node), bytes_of("v1"));
    ASSERT_TRUE(victim && updated);
    RecordHeader named = header_of(RecordKind::Node);
    named.rid = *victim;

    ASSERT_TRUE(begin_transaction(*db));
    ASSERT_TRUE(create_record(*db, named, bytes_of("tx create")));
    ASSERT_TRUE(update_record(*db, *updated, bytes_of("v2")));
    ASSERT_TRUE(commit_transaction(*db));
    auto bulk = bulk_insert(*db, {{named, bytes_of("bulk create")}});
    ASSERT_TRUE(bulk);
    EXPECT_NE(bulk->front(), *victim);

    EXPECT_EQ((*lookup_by_rid(*db, *victim))->body, bytes_of("victim"));
    EXPECT_EQ((*lookup_by_rid(*db, *updated))->body, bytes_of("v2"));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 4u);
    EXPECT_EQ(db->records->iter_live().size(), 4u);
}

TEST(Transactions, ABufferedUpdateKeepsTheRidAndTheCount) {
    TestDatabase db;
    auto rid = create_record(*db, header_of(RecordKind::Node), bytes_of("v1"));
    ASSERT_TRUE(rid);
    ASSERT_TRUE(begin_transaction(*db));
    const int64_t before = unix_micros_now();
    ASSERT_TRUE(update_record(*db, *rid, bytes_of("v2")));
    const int64_t after = unix_micros_now();
    ASSERT_TRUE(commit_transaction(*db));
    auto got = lookup_by_rid(*db, *rid);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->body, bytes_of("v2"));
    EXPECT_GE((*got)->header.valid_at, before);
    EXPECT_LE((*got)->header.valid_at, after);
    EXPECT_EQ(count_of(*db, RecordKind::Node), 1u);
}

// Sequences inside one transaction, with other writers acting between the buffering and the
// commit: a delete of a provisional id takes that create back, a delete of a record already
// gone is skipped, a record deleted in the transaction or meanwhile stays deleted whatever
// update was buffered, a buffered update keeps a tombstone written meanwhile, and the commit
// applies everything else. Counts agree with a scan, also after a kill.
TEST(Transactions, SequencesInsideOneTransactionCommitSoundly) {
    struct Case {
        const char* name;
        // Runs inside the open transaction; `x` is a Node written before it.
        std::function<void(Database&, Rid x)> steps;
        bool x_live;
        std::string x_body;
        uint64_t nodes;  // live Nodes after the commit, x and the one other included
    };
    const int64_t past = unix_micros_now() - 1'000'000;
    auto update = [](Database& db, Rid rid, const char* body) { ASSERT_TRUE(update_record(db, rid, bytes_of(body))); };
    auto remove = [](Database& db, Rid rid) { ASSERT_TRUE(delete_record(db, rid)); };
    auto create = [](Database& db, const char* body) {
        auto rid = create_record(db, header_of(RecordKind::Node), bytes_of(body));
        EXPECT_TRUE(rid);
        return rid.value_or(Rid());
    };
    const Case cases[] = {
        {"update, then delete",
         [&](Database& db, Rid x) {
             update(db, x, "x2");
             remove(db, x);
         },
         false, "", 1},
        {"delete, then update",
         [&](Database& db, Rid x) {
             remove(db, x);
             update(db, x, "x2");
         },
         false, "", 1},
        {"delete twice",
         [&](Database& db, Rid x) {
             remove(db, x);
             remove(db, x);
         },
         false, "", 1},
        {"create, delete its provisional id, create again",
         [&](Database& db, Rid) {
             const Rid p = create(db, "p");
             remove(db, p);
             EXPECT_EQ(create(db, "q").raw(), p.raw() + 1);  // ids keep counting
         },
         true, "x1", 3},
        {"delete of a record never written, then create",
         [&](Database& db, Rid) {
             remove(db, Rid::make(1, 999'999));
             create(db, "c");
         },
         true, "x1", 3},
        {"delete, with the record deleted meanwhile",
         [&](Database& db, Rid x) {
             remove(db, x);
             ASSERT_TRUE(delete_now(db, x));
         },
         false, "", 1},
        {"update, with the record deleted meanwhile",
         [&](Database& db, Rid x) {
             update(db, x, "x2");
             ASSERT_TRUE(delete_now(db, x));
         },
         false, "", 1},
        // The tombstone's time survives the buffered update: x stays ended, so not counted.
        {"update, with the record ended meanwhile",
         [&](Database& db, Rid x) {
             update(db, x, "x2");
             ASSERT_TRUE(tombstone_at(db, x, past));
         },
         true, "x2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        const Rid x = create(*db, "x1");
        create(*db, "other");
        ASSERT_TRUE(begin_transaction(*db));
        c.steps(*db, x);
        auto committed = commit_transaction(*db);
        EXPECT_TRUE(committed) << committed.error().display();
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            auto got = lookup_by_rid(*db, x);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->has_value(), c.x_live);
            if (c.x_live && *got) {
                EXPECT_EQ((*got)->body, bytes_of(c.x_body));
            }
            EXPECT_EQ(*count_records_scan(*db, RecordKind::Node, 0, std::nullopt), c.nodes);
            EXPECT_EQ(count_of(*db, RecordKind::Node), c.nodes);
        };
        check("after the commit");
        db.reopen();
        check("after a kill");
    }
}

// A delete of a provisional id that names no create of the open transaction (one of an earlier
// transaction, or one never handed out) fails at once: its acknowledgement would promise a
// delete that no commit can make. Ids go on counting across transactions, so the stale id does
// not take back the open transaction's first create either.
TEST(Transactions, ADeleteOfAProvisionalIdOutsideItsTransactionIsNotFound) {
    TestDatabase db;
    ASSERT_TRUE(begin_transaction(*db));
    auto earlier = create_record(*db, header_of(RecordKind::Node), bytes_of("n"));
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(commit_transaction(*db));
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "transaction open" : "no transaction");
        if (open) {
            ASSERT_TRUE(begin_transaction(*db));
            auto first = create_record(*db, header_of(RecordKind::Node), bytes_of("kept"));
            ASSERT_TRUE(first);
            EXPECT_NE(*first, *earlier);
        }
        for (Rid rid : {*earlier, provisional_rid(7)}) {
            auto r = delete_record(*db, rid);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), EngineError::Kind::RecordNotFound);
        }
    }
    ASSERT_TRUE(commit_transaction(*db));
    EXPECT_EQ(count_of(*db, RecordKind::Node), 2u);
}

// Across runs too: a provisional id handed out before a restart, clean or a kill, names no
// create of a later run, so its delete is NotFound and the later run's create is committed.
TEST(Transactions, AProvisionalIdOfAnEarlierRunNamesNoCreateOfALaterOne) {
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "clean close" : "kill");
        TestDatabase db;
        ASSERT_TRUE(begin_transaction(*db));
        auto earlier = create_record(*db, header_of(RecordKind::Node), bytes_of("earlier"));
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(commit_transaction(*db));
        if (clean) {
            db.close_and_reopen();
        } else {
            db.reopen();
        }
        ASSERT_TRUE(begin_transaction(*db));
        auto later = create_record(*db, header_of(RecordKind::Node), bytes_of("later"));
        ASSERT_TRUE(later);
        EXPECT_NE(*later, *earlier);
        auto stale = delete_record(*db, *earlier);
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().kind(), EngineError::Kind::RecordNotFound);
        ASSERT_TRUE(commit_transaction(*db));
        EXPECT_EQ(*count_records_scan(*db, RecordKind::Node, 0, std::nullopt), 2u);
    }
}

TEST(BulkInsert, WritesEveryRecordAndItsIndexesInOneBatch) {
    TestDatabase db;
    auto a = create_record_with_properties(*db, node_input("n-a", "red"));
    auto b = create_record_with_properties(*db, node_input("n-b", "blue"));
    ASSERT_TRUE(a && b);
    auto rids = bulk_insert(*db, {{header_of(RecordKind::Edge), bytes_of(edge_json("n-a", "n-b", "KNOWS"))},
                                  {header_of(RecordKind::Node), bytes_of("plain node")},
                                  {header_of(RecordKind::Edge), bytes_of(edge_json("n-b", "n-a", "LIKES"))},
                                  {header_of(RecordKind::Edge), bytes_of(edge_json("n-a", "nowhere", "X"))}});
    ASSERT_TRUE(rids);
    ASSERT_EQ(rids->size(), 4u);
    EXPECT_EQ((*rids)[1].bucket(), to_byte(RecordKind::Node));
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(count_of(*db, RecordKind::Node), 3u);
        EXPECT_EQ(count_of(*db, RecordKind::Edge),
                  3u);  // an unresolved edge is counted, not viewed
        EXPECT_EQ(db->read_view->edge_count(), 2u);
        EXPECT_EQ(out_neighbours(*db, *a, {"KNOWS", "LIKES", "X"}), std::vector<uint64_t>{b->raw()});
        EXPECT_EQ(out_neighbours(*db, *b, {"KNOWS", "LIKES", "X"}), std::vector<uint64_t>{a->raw()});
        EXPECT_EQ((*lookup_by_rid(*db, (*rids)[1]))->body, bytes_of("plain node"));
    };
    check("after the insert");
    db.reopen();
    check("after a restart");
}

TEST(BulkInsert, AnEmptyListWritesNothing) {
    TestDatabase db;
    const auto before = store::wal_high_water(db->layout.wal);
    auto rids = bulk_insert(*db, {});
    ASSERT_TRUE(rids);
    EXPECT_TRUE(rids->empty());
    EXPECT_EQ(store::wal_high_water(db->layout.wal), before);
}

// More than 4095 UUID appends since the manifest: the commit writes the manifest once it has
// released its hold of the commit gate (inside it, the manifest writer would wait forever).
TEST(Transactions, ACommitOfManyUuidNodesGroupCommitsTheUuidLog) {
    TestDatabase db;
    const auto before = index::read_rid_uuid_manifest(db->rid_uuid_persistence->manifest_path());
    ASSERT_TRUE(before);
    ASSERT_TRUE(begin_transaction(*db));
    for (int i = 0; i < 4100; ++i)
        ASSERT_TRUE(create_record_with_properties(*db, node_input("g" + std::to_string(i), "c")));
    ASSERT_TRUE(commit_transaction(*db));
    const auto after = index::read_rid_uuid_manifest(db->rid_uuid_persistence->manifest_path());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->entry_count, 4100u);
    EXPECT_GT(after->last_wal_lsn, before->last_wal_lsn);

    // A group commit that cannot write the manifest is logged; the commit still succeeds.
    log::ScopedCapture capture;
    Status committed;
    {
        orvanel::testing::ScopedFault fault({{fs::Op::Write, "rid_uuid.manifest", ENOSPC, 0, -1}});
        ASSERT_TRUE(begin_transaction(*db));
        for (int i = 0; i < 4100; ++i) {
            ASSERT_TRUE(create_record_with_properties(*db, node_input("h" + std::to_string(i), "c")));
        }
        committed = commit_transaction(*db);
    }
    ASSERT_TRUE(committed);
    const auto warned = capture.find("rid_uuid group commit failed; next boot will rebuild");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "orvanel_grpc::real_engine");
    EXPECT_EQ(warned[0].field("db"), "db1");
    EXPECT_TRUE(warned[0].field("error"));
    EXPECT_EQ(Rid(resolved(*db, "h4099")).bucket(), to_byte(RecordKind::Node));
}

// Writers on several threads while snapshots are taken at live log positions: nothing waits
// forever, and every write is counted and registered once.
TEST(Transactions, ConcurrentWritersAndSnapshotTakers) {
    TestDatabase db;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string uuid = "w" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(create_record_with_properties(*db, node_input(uuid, "c")));
                if (i % 5 == 0) {
                    EXPECT_TRUE(bulk_insert(*db, {{header_of(RecordKind::Episode), bytes_of("e")}}));
                }
            }
        });
    }
    std::thread snapshots([&] {
        while (!done.load()) {
            EXPECT_TRUE(db->counts->save(db->layout.indexes, live_wal_position(db->records, db->layout.wal)));
        }
    });
    for (auto& w : writers) w.join();
    done = true;
    snapshots.join();
    EXPECT_EQ(count_of(*db, RecordKind::Node), 100u);
    EXPECT_EQ(count_of(*db, RecordKind::Episode), 20u);
    EXPECT_EQ(db->read_view->node_uuid_count(), 100u);
    db.reopen();
    EXPECT_EQ(count_of(*db, RecordKind::Node), 100u);
    EXPECT_EQ(db->read_view->node_uuid_count(), 100u);
}

}  // namespace
}  // namespace orvanel::engine
