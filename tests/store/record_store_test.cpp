// The store's writes and reads through bucket, log and index, and a delete whose commit fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.h"
#include "store/high_water.h"
#include "store_fixture.h"
#include "support/eventually.h"

namespace orvanel::store {
namespace {

using testing::body;
using testing::header;
using testing::log_records;
using testing::StoreDir;

class RecordStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        opened_ = dir_.open();
        store_ = opened_.store;
        ASSERT_TRUE(store_);
    }
    void TearDown() override { fs::faults::clear(); }

    std::optional<RawRecord> read(Rid id) {
        auto r = store_->read(id);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : std::nullopt;
    }
    uint64_t high_water() { return wal_high_water(dir_.wal()).value(); }

    StoreDir dir_;
    OpenedRecordStore opened_;
    std::shared_ptr<WalBackedRecordStore> store_;
};

TEST_F(RecordStoreTest, CreateAndUpdateLayFramesEndToEnd) {
    auto a = store_->create(header(RecordKind::Node), body(10, 1), "engine");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, Rid::make(1, 0));
    EXPECT_EQ(store_->record_index().find(a->raw())->frame_len, 42u);
    auto b = store_->create(header(RecordKind::Node), body(5, 2), "engine");
    EXPECT_EQ(b.value(), Rid::make(1, 42));
    auto e = store_->create(header(RecordKind::Edge), body(3, 3), "engine");
    EXPECT_EQ(e.value(), Rid::make(2, 0));

    // The stored header carries the id the store gave it.
    auto got = read(*a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.rid, *a);
    EXPECT_EQ(got->body, body(10, 1));

    auto u = store_->update(header(RecordKind::Node, a->raw()), body(20, 4), "engine");
    EXPECT_EQ(u.value(), *a);
    auto entry = store_->record_index().find(a->raw());
    EXPECT_EQ(entry->location, Rid::make(1, 79));
    EXPECT_EQ(entry->frame_len, 52u);
    EXPECT_EQ(read(*a)->body, body(20, 4));

    // One log record per write: subject = id, op, one delta at the location.
    auto recs = log_records(dir_.wal());
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].tx.op, wal::kOpCreate);
    EXPECT_EQ(recs[3].tx.op, wal::kOpUpdate);
    EXPECT_EQ(recs[3].tx.subject, a->raw());
    EXPECT_EQ(recs[3].tx.writer_tag, wal::writer_tag("engine"));
    ASSERT_EQ(recs[3].tx.deltas.size(), 1u);
    EXPECT_EQ(recs[3].tx.deltas[0].page_key(), Rid::make(1, 79).raw());
    EXPECT_EQ(recs[3].tx.deltas[0].head.delta_to, 52u);
}

// Records from a few bytes to megabytes, across 64 KiB page boundaries and the sizes where a log
// record takes huge pages, alone and in a batch: each reads back byte for byte as written, after
// a reopen that replays the log (the state a kill after their acknowledgement leaves) and after
// a checkpoint. The bytes repeat over no period a misplaced page could hide in.
TEST_F(RecordStoreTest, LargeRecordsReadBackExactly) {
    auto bytes = [](size_t n, uint32_t seed) {
        std::vector<uint8_t> out(n);
        uint32_t x = seed * 2654435761u + 1;
        for (auto& b : out) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        return out;
    };
    const size_t sizes[] = {100, 65'000, 2 * 65'536 + 1, (size_t{2} << 20) + 3, (size_t{3} << 20) + 5, 7};
    std::vector<std::pair<Rid, std::vector<uint8_t>>> written;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        auto b = bytes(sizes[i], static_cast<uint32_t>(i));
        auto id = store_->create(header(RecordKind::Node), b, "engine");
        ASSERT_TRUE(id) << id.error().display();
        written.emplace_back(*id, std::move(b));
    }
    std::vector<RawRecord> batch;
    for (size_t n : {(size_t{1} << 20) + 9, size_t{70'000}, (size_t{2} << 20) - 1})
        batch.push_back({header(RecordKind::Node), bytes(n, static_cast<uint32_t>(n))});
    auto ids = store_->write_batch(batch, "engine", 0);
    ASSERT_TRUE(ids) << ids.error().display();
    for (size_t i = 0; i < batch.size(); ++i) written.emplace_back((*ids)[i], batch[i].body);

    auto check = [&](WalBackedRecordStore& store, const char* when) {
        for (const auto& [id, want] : written) {
            auto got = store.read(id);
            ASSERT_TRUE(got && *got) << when << " " << id.raw();
            EXPECT_EQ((*got)->body.size(), want.size()) << when << " " << id.raw();
            EXPECT_TRUE((*got)->body == want) << when << " " << id.raw();
        }
    };
    check(*store_, "written");
    store_.reset();
    opened_ = {};
    {
        auto replayed = dir_.open();  // no checkpoint: the log is replayed
        ASSERT_TRUE(replayed.store);
        check(*replayed.store, "replayed");
        ASSERT_TRUE(replayed.store->checkpoint());
    }
    auto reopened = dir_.open();
    ASSERT_TRUE(reopened.store);
    check(*reopened.store, "checkpointed");
}

TEST_F(RecordStoreTest, DeleteTombstonesAndKeepsTheEntry) {
    auto missing = store_->delete_record(Rid::make(1, 999), "engine");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "record not found: Rid(#1:999)");
    EXPECT_EQ(high_water(), 0u);

    Rid a = store_->create(header(RecordKind::Node), body(10, 1), "engine").value();
    Rid b = store_->create(header(RecordKind::Node), body(10, 2), "engine").value();
    ASSERT_TRUE(store_->delete_record(a, "engine"));
    EXPECT_FALSE(read(a));
    EXPECT_TRUE(read(b));
    auto rids = store_->all_rids();
    std::sort(rids.begin(), rids.end());
    EXPECT_EQ(rids, (std::vector<Rid>{a, b}));
    auto live = store_->iter_live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].rid, b);
    auto entry = store_->record_index().find(a.raw());
    EXPECT_EQ(entry->frame_len, 32u);
    EXPECT_TRUE(entry->header.deleted());
    // The tombstone overwrote the header in place; the body bytes after it stay.
    auto page = store_->page_manager()->read_at(a, 42).value();
    EXPECT_EQ(page[31] & kFlagDeleted, kFlagDeleted);
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + 32, page.end()), body(10, 1));

    const uint64_t before = high_water();
    ASSERT_TRUE(store_->delete_record(a, "engine"));
    auto recs = log_records(dir_.wal());
    EXPECT_EQ(high_water(), before + recs.back().tx.deltas[0].bytes.size() + 56 + 24 + 12);
    EXPECT_EQ(recs.back().tx.op, wal::kOpDelete);
    EXPECT_EQ(recs.back().tx.deltas[0].bytes.size(), 32u);
}

TEST_F(RecordStoreTest, WriteBatchIsOneTransaction) {
    auto empty = store_->write_batch(std::vector<RawRecord>{}, "engine", 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(high_water(), 0u);

    Rid edge = store_->create(header(RecordKind::Edge), body(8, 1), "engine").value();
    std::vector<RawRecord> batch = {
        {header(RecordKind::Node), body(12, 2)},
        {header(RecordKind::Edge, edge.raw()), body(9, 3)},
        {header(RecordKind::Edge, edge.raw()), body(4, 4)},  // the later frame of an id wins
    };
    auto ids = store_->write_batch(batch, "engine", 12345);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<Rid>{Rid::make(1, 0), edge, edge}));
    EXPECT_EQ(read(Rid::make(1, 0))->body, body(12, 2));
    EXPECT_EQ(read(edge)->body, body(4, 4));

    auto recs = log_records(dir_.wal());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].tx.subject, 12345u);
    EXPECT_EQ(recs[1].tx.op, wal::kOpUpdate);
    EXPECT_EQ(recs[1].tx.deltas.size(), 3u);
}

TEST_F(RecordStoreTest, TimeTombstonedRecordStaysLive) {
    RecordHeader h = header(RecordKind::Node);
    h.invalid_at = 5;  // long past
    Rid a = store_->create(h, body(3, 1), "engine_tombstone_at").value();
    EXPECT_TRUE(read(a));
    ASSERT_EQ(store_->iter_live().size(), 1u);
    EXPECT_EQ(store_->iter_live()[0].invalid_at, 5);
}

TEST_F(RecordStoreTest, UnknownKindIsSkippedWithThrottledWarning) {
    Rid a = store_->create(header(RecordKind::Node), body(3, 1), "engine").value();
    const uint8_t nine = 9;
    ASSERT_TRUE(store_->page_manager()->write_at(Rid(a.raw() + 30), std::span(&nine, 1)));

    log::ScopedCapture capture;
    // The count is process-wide: a repeated run goes on from where the last one stopped, up to
    // the next thousandth skip.
    const uint64_t start = WalBackedRecordStore::unknown_kind_skips();
    const uint64_t end = (start / 1000 + 1) * 1000;
    while (WalBackedRecordStore::unknown_kind_skips() < end) EXPECT_FALSE(read(a));
    const auto warned = capture.find(
        "WalBackedRecordStore::read: skipping record with unknown RecordKind discriminator (likely torn-page "
        "corruption or a future Tavix schema). Re-index the affected repository to recover.");
    std::vector<std::string> occurrences;
    for (const auto& e : warned) {
        EXPECT_EQ(e.target, "orvanel::codec");
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_EQ(e.field("rid"), std::to_string(a.raw()));
        EXPECT_EQ(e.field("discriminator"), "9");
        EXPECT_EQ(e.field("offset"), "30");
        occurrences.push_back(*e.field("occurrence"));
    }
    std::vector<std::string> want;
    for (uint64_t n = start + 1; n <= 10; ++n) want.push_back(std::to_string(n));
    want.push_back(std::to_string(end));
    EXPECT_EQ(occurrences, want);
}

// A delete whose log commit fails leaves the record whole: in the index, in the page, and
// after a checkpoint and a reopen.
TEST_F(RecordStoreTest, FailedDeleteKeepsTheRecord) {
    Rid a = store_->create(header(RecordKind::Node), body(10, 1), "engine").value();
    const uint64_t before = high_water();
    fs::faults::add({fs::Op::Sync, "000001.wal", EIO});
    auto r = store_->delete_record(a, "engine");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::FsyncFailed);
    EXPECT_EQ(high_water(), before);

    EXPECT_EQ(read(a)->body, body(10, 1));
    EXPECT_EQ(store_->iter_live().size(), 1u);
    auto page = store_->page_manager()->read_at(a, 32).value();
    EXPECT_EQ(page[31] & kFlagDeleted, 0);

    ASSERT_TRUE(store_->checkpoint());
    store_.reset();
    opened_ = {};
    auto reopened = dir_.open();
    EXPECT_FALSE(reopened.refresh_pending);
    EXPECT_EQ(reopened.store->read(a).value()->body, body(10, 1));
    // The failed commit's bytes were rolled back: a later delete works and survives a replay.
    ASSERT_TRUE(reopened.store->delete_record(a, "engine"));
    reopened = {};
    EXPECT_FALSE(dir_.open().store->read(a).value());
}

// Records written deleted and made live where they lie (what a create does whose records must
// wait for something else): one transaction, no new frames, a failed commit changes nothing,
// and a replay of the log makes them live again.
TEST_F(RecordStoreTest, RewriteInPlaceKeepsLocationsAndFailsWhole) {
    std::vector<RawRecord> batch;
    for (uint8_t i = 1; i <= 3; ++i) {
        RecordHeader h = header(RecordKind::VectorBlob);
        h.flags |= kFlagDeleted;
        batch.push_back({h, body(16, i)});
    }
    auto ids = store_->write_batch(batch, "engine", 0);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(store_->iter_live().empty());
    for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].header.rid = (*ids)[i];
        batch[i].header.flags &= static_cast<uint8_t>(~kFlagDeleted);
    }
    auto longer = batch;
    longer[2].body.push_back(0);
    auto refused = store_->rewrite_in_place(CommitGate::Shared(store_->gate()), longer, "engine", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Codec);

    const uint64_t before = high_water();
    fs::faults::add({fs::Op::Sync, "000001.wal", EIO});
    ASSERT_FALSE(store_->rewrite_in_place(CommitGate::Shared(store_->gate()), batch, "engine", 0));
    fs::faults::clear();
    EXPECT_EQ(high_water(), before);
    EXPECT_TRUE(store_->iter_live().empty());

    ASSERT_TRUE(store_->rewrite_in_place(CommitGate::Shared(store_->gate()), batch, "engine", 0));
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(read((*ids)[i])->body, batch[i].body);
        EXPECT_EQ(store_->record_index().find((*ids)[i].raw())->location, (*ids)[i]);
    }
    store_.reset();
    opened_ = {};
    auto reopened = dir_.open();  // no checkpoint: the log is replayed
    EXPECT_EQ(reopened.store->iter_live().size(), 3u);
    EXPECT_EQ(reopened.store->read((*ids)[1]).value()->body, body(16, 2));
}

TEST_F(RecordStoreTest, FailedCreateIsNotIndexed) {
    fs::faults::add({fs::Op::Sync, "000001.wal", ENOSPC});
    auto r = store_->create(header(RecordKind::Node), body(10, 1), "engine");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DiskFull);
    EXPECT_TRUE(store_->all_rids().empty());
    Rid b = store_->create(header(RecordKind::Node), body(5, 2), "engine").value();
    EXPECT_EQ(store_->all_rids(), std::vector<Rid>{b});
}

// A caller that holds the gate around the store call and its own appends keeps a checkpoint
// from reading the high-water until all of them are done.
TEST_F(RecordStoreTest, CallerHoldSpansTheWriteAndItsAppends) {
    std::atomic<bool> done{false};
    std::thread checkpointer;
    {
        CommitGate::Shared hold(store_->gate());
        ASSERT_TRUE(store_->create(hold, header(RecordKind::Node), body(10, 1), "engine"));
        checkpointer = std::thread([&] {
            EXPECT_TRUE(store_->checkpoint());
            done = true;
        });
        // The checkpoint waits at the gate for this hold to end.
        ASSERT_TRUE(orvanel::testing::eventually([&] { return store_->gate().exclusive_waiting(); }));
        EXPECT_FALSE(done.load());
        // Stands in for an index append made under the same hold.
        ASSERT_TRUE(store_->update(hold, header(RecordKind::Node, 0x0001'0000'0000'0000ull), body(4, 2), "engine"));
    }
    checkpointer.join();
    auto snap = testing::read_all(dir_.snapshot());
    ASSERT_GE(snap.size(), 16u);
    uint64_t recorded = 0;
    std::memcpy(&recorded, snap.data() + 8, 8);
    EXPECT_EQ(recorded, high_water());
}

}  // namespace
}  // namespace orvanel::store
