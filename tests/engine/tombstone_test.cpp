// Time tombstones, truncation and deletes by property: results, counters, log transactions
// and what a reopen reads back.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "engine/file/ops/count_ops.h"
#include "engine/file/ops/tombstone_ops.h"
#include "fixture.h"

namespace orvanel::engine::testing {
namespace {

constexpr int64_t kSecond = 1'000'000;

class TombstoneTest : public ReadFixture {
protected:
    uint64_t counter(RecordKind kind) { return db().counts->get(to_byte(kind)); }
    std::optional<store::RawRecord> read(Rid rid) {
        auto r = db().records->read(rid);
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
};

TEST_F(TombstoneTest, TombstoneAtSetsInvalidAtAndLowersTheCounterOnlyWhenTheRecordEnds) {
    const int64_t now = unix_micros_now();
    Rid past = put(RecordKind::Node, {prop("a", int64_t{1})});
    Rid future = put(RecordKind::Node);
    Rid already = put(RecordKind::Node, {}, 0, now - 10 * kSecond);
    ASSERT_EQ(counter(RecordKind::Node), 2u);  // an ended record is not counted
    const size_t txs_before = wal_txs().size();

    struct Case {
        Rid rid;
        int64_t t;
        bool was_live;
        uint64_t counter_after;
    };
    const Case cases[] = {
        {past, now - kSecond, true, 1},           // ended: counted down
        {future, now + 3600 * kSecond, true, 0},  // ends later: no longer open, counted down
        {already, now - 5 * kSecond, false, 0},   // already ended: rewritten, not counted
    };
    for (const auto& c : cases) {
        auto r = tombstone_at(db(), c.rid, c.t);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.was_live);
        EXPECT_EQ(counter(RecordKind::Node), c.counter_after);
        auto rec = read(c.rid);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->header.invalid_at, c.t);
        EXPECT_EQ(rec->header.rid, c.rid);
    }
    // The body and its properties survive the rewrite.
    const std::vector<TypedProperty> props = {prop("a", int64_t{1})};
    EXPECT_EQ(read(past)->body, *wire::build_stored_body(RecordKind::Node, props, Bytes{'b'}));

    auto txs = wal_txs();
    ASSERT_EQ(txs.size(), txs_before + 3);
    for (size_t i = txs_before; i < txs.size(); ++i) {
        EXPECT_EQ(txs[i].op, wal::kOpUpdate);
        EXPECT_EQ(txs[i].writer_tag, wal::writer_tag(kTombstoneAtLabel));
    }

    // Durable: a reopen reads the new times back.
    reopen();
    EXPECT_EQ(read(past)->header.invalid_at, now - kSecond);
    EXPECT_EQ(read(future)->header.invalid_at, now + 3600 * kSecond);
}

// One rule for the counter: a record counts while it is not deleted and its validity has no
// end. After every write the counter equals a scan at the latest time, and the recount after a
// kill and the counters saved by a clean close give that figure again.
TEST_F(TombstoneTest, TheCounterFollowsOneRuleThroughEveryWriteAndRestart) {
    const int64_t now = unix_micros_now();
    const int64_t past = now - kSecond, future = now + 3600 * kSecond;
    struct Case {
        const char* name;
        int64_t created_invalid_at;
        std::vector<int64_t> tombstones;
        bool batch = false;  // the tombstones through tombstone_at_batch
        bool delete_after = false;
    };
    const Case cases[] = {
        {"ended in the past", kOpen, {past}},
        {"ended, then reopened", kOpen, {past, kOpen}},
        {"ended in the future", kOpen, {future}},
        {"ended in the future, then reopened", kOpen, {future, kOpen}},
        {"created ended", past, {}},
        {"created ended, then reopened", past, {kOpen}},
        {"ended, then reopened, by batches", kOpen, {past, kOpen}, true},
        {"ended, then deleted", kOpen, {past}, false, true},
        {"ended, reopened, then deleted", kOpen, {past, kOpen}, false, true},
        {"never ended", kOpen, {}},
    };
    auto plain_count = [&] {
        auto r = count_records(db(), CountQuery{.filter = {}, .as_of = 0, .kind = RecordKind::Node});
        EXPECT_TRUE(r);
        return r ? r->count : 0;
    };
    auto scan = [&] { return *count_records_scan(db(), RecordKind::Node, 0, std::nullopt); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rid rid = put(RecordKind::Node, {}, 0, c.created_invalid_at);
        EXPECT_EQ(plain_count(), scan());
        for (int64_t t : c.tombstones) {
            if (c.batch) {
                ASSERT_TRUE(tombstone_at_batch(db(), std::vector<TombstoneItem>{{rid, t}}));
            } else {
                ASSERT_TRUE(tombstone_at(db(), rid, t));
            }
            EXPECT_EQ(plain_count(), scan());
        }
        if (c.delete_after) {
            ASSERT_TRUE(delete_record(db(), rid));
        }
        EXPECT_EQ(plain_count(), scan());
    }
    const uint64_t before = plain_count();
    EXPECT_EQ(before, 5u);  // the four reopened records and the one never ended
    reopen();
    EXPECT_EQ(plain_count(), before) << "recounted after a kill";
    close_and_reopen();
    EXPECT_EQ(plain_count(), before) << "saved by a clean close";
}

TEST_F(TombstoneTest, TombstoneAtOfAnAbsentRecordFails) {
    Rid gone = put(RecordKind::Node);
    ASSERT_TRUE(db().records->delete_record(gone, "engine"));
    for (Rid rid : {gone, Rid::make(1, 999'999)}) {
        auto r = tombstone_at(db(), rid, 5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::RecordNotFound);
    }
}

TEST_F(TombstoneTest, BatchWritesOneTransactionAndListsTheMissing) {
    const int64_t now = unix_micros_now();
    Rid a = put(RecordKind::Node);
    Rid e = put(RecordKind::Edge);
    Rid gone = put(RecordKind::Node);
    ASSERT_TRUE(db().records->delete_record(gone, "engine"));
    const Rid unknown = Rid::make(1, 777'777);
    const size_t txs_before = wal_txs().size();

    // All missing: nothing written.
    auto none = tombstone_at_batch(db(), std::vector<TombstoneItem>{{unknown, now}, {gone, now}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (std::vector<Rid>{unknown, gone}));
    EXPECT_EQ(wal_txs().size(), txs_before);

    auto empty = tombstone_at_batch(db(), {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto r = tombstone_at_batch(
        db(), std::vector<TombstoneItem>{{a, now - kSecond}, {unknown, now}, {e, now + 3600 * kSecond}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (std::vector<Rid>{unknown}));
    auto txs = wal_txs();
    ASSERT_EQ(txs.size(), txs_before + 1);
    EXPECT_EQ(txs.back().deltas.size(), 2u);
    EXPECT_EQ(txs.back().writer_tag, wal::writer_tag(kTombstoneAtBatchLabel));
    EXPECT_EQ(counter(RecordKind::Node), 1u);  // a ended; gone was counted down by nobody here
    EXPECT_EQ(counter(RecordKind::Edge), 0u);  // e ends in an hour: no longer open

    reopen();
    EXPECT_EQ(read(a)->header.invalid_at, now - kSecond);
    EXPECT_EQ(read(e)->header.invalid_at, now + 3600 * kSecond);
}

// A record named several times is read and written once, at the last time given for it, as
// single tombstones one after another would leave it; every item of an absent rid is listed.
TEST_F(TombstoneTest, RecordListedSeveralTimesInABatchIsWrittenOnceAtItsLastTime) {
    const int64_t now = unix_micros_now();
    Rid a = put(RecordKind::Node);
    Rid b = put(RecordKind::Node);
    put(RecordKind::Node);
    const Rid unknown = Rid::make(1, 777'777);
    const size_t txs_before = wal_txs().size();
    auto r = tombstone_at_batch(db(), std::vector<TombstoneItem>{{a, now - 3 * kSecond},
                                                                 {unknown, now},
                                                                 {b, now + 3600 * kSecond},
                                                                 {a, now + 3600 * kSecond},
                                                                 {unknown, now},
                                                                 {a, now - kSecond},
                                                                 {b, now - kSecond}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<Rid>{unknown, unknown}));
    auto txs = wal_txs();
    ASSERT_EQ(txs.size(), txs_before + 1);
    EXPECT_EQ(txs.back().deltas.size(), 2u);
    EXPECT_EQ(counter(RecordKind::Node), 1u);
    EXPECT_EQ(read(a)->header.invalid_at, now - kSecond);
    EXPECT_EQ(read(b)->header.invalid_at, now - kSecond);
    // The counter still agrees with a scan of what is live now.
    EXPECT_EQ(*count_records_scan(db(), RecordKind::Node, now, std::nullopt), 1u);
}

// Each record a batch reads is charged, with the copies its write makes, before it is read: a
// record named many times once. A batch that does not fit writes nothing and gives back what
// it took.
TEST_F(TombstoneTest, ABatchIsChargedEachRecordItReads) {
    const int64_t now = unix_micros_now();
    constexpr size_t kFrame = 1000;  // 32 header bytes and the body
    Rid a = put_raw(RecordKind::Node, Bytes(kFrame - 32, 1));
    Rid b = put_raw(RecordKind::Node, Bytes(kFrame - 32, 2));
    RequestMemory memory(3 * kFrame);  // a record three times over: one record, not two
    const size_t txs_before = wal_txs().size();

    std::vector<TombstoneItem> a_many(100, {a, now - kSecond});
    auto one = tombstone_at_batch(db(), a_many, memory);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_TRUE(one->empty());
    EXPECT_EQ(memory.in_use(), 0u);

    auto both = tombstone_at_batch(db(), std::vector<TombstoneItem>{{a, now}, {b, now}}, memory);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().kind(), EngineError::Kind::ResourceExhausted);
    EXPECT_EQ(both.error().display(), "TombstoneAtBatch: server request memory budget full (" +
                                          std::to_string(memory.limit()) + " bytes); retry later");
    EXPECT_EQ(memory.in_use(), 0u);
    EXPECT_EQ(wal_txs().size(), txs_before + 1);
    EXPECT_EQ(read(a)->header.invalid_at, now - kSecond);
    EXPECT_EQ(read(b)->header.invalid_at, kOpen);
}

TEST_F(TombstoneTest, TruncateDeletesEveryLiveRecordOfTheKind) {
    const size_t txs_before = wal_txs().size();
    auto empty = truncate_kind(db(), RecordKind::Episode);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(wal_txs().size(), txs_before);

    std::vector<Rid> nodes = {put(RecordKind::Node), put(RecordKind::Node), put(RecordKind::Node, {}, 0, 5)};
    Rid deleted = put(RecordKind::Node);
    ASSERT_TRUE(db().records->delete_record(deleted, "engine"));
    db().counts->decrement(to_byte(RecordKind::Node));
    Rid edge = put(RecordKind::Edge);
    const size_t txs_mid = wal_txs().size();

    auto r = truncate_kind(db(), RecordKind::Node);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);  // an ended record is still live in the store
    auto txs = wal_txs();
    ASSERT_EQ(txs.size(), txs_mid + 3);
    for (size_t i = txs_mid; i < txs.size(); ++i) EXPECT_EQ(txs[i].op, wal::kOpDelete);
    for (Rid n : nodes) EXPECT_FALSE(read(n));
    EXPECT_TRUE(read(edge));
    EXPECT_EQ(counter(RecordKind::Node), 0u);
    EXPECT_EQ(counter(RecordKind::Edge), 1u);

    reopen();
    for (Rid n : nodes) EXPECT_FALSE(read(n));
    EXPECT_TRUE(read(edge));
}

TEST_F(TombstoneTest, DeleteByPropertyMatchesTheKeyTextExactly) {
    Rid five = put(RecordKind::Node, {prop("n", int64_t{5})});
    Rid fifty = put(RecordKind::Node, {prop("n", int64_t{50})});
    Rid text = put(RecordKind::Node, {prop("n", std::string("05"))});
    Rid text5 = put(RecordKind::Node, {prop("n", std::string("5")), prop("m", true)});
    Rid other_kind = put(RecordKind::Edge, {prop("n", int64_t{5})});
    Rid broken = put_raw(RecordKind::Node, malformed_body());
    const uint64_t nodes_before = counter(RecordKind::Node);

    auto r = delete_by_property(db(), DeleteByPropertyQuery{"n", "5", RecordKind::Node});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 2u);
    EXPECT_FALSE(read(five));
    EXPECT_FALSE(read(text5));
    for (Rid kept : {fifty, text, other_kind}) EXPECT_TRUE(read(kept));
    EXPECT_TRUE(db().records->record_index().find(broken.raw())->live());
    EXPECT_EQ(counter(RecordKind::Node), nodes_before - 2);

    auto none = delete_by_property(db(), DeleteByPropertyQuery{"n", "7", RecordKind::Node});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace orvanel::engine::testing
