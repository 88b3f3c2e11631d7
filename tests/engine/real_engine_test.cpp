#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/file/close.h"
#include "fixture.h"
#include "page/database_layout.h"
#include "support/eventually.h"

namespace orvanel::engine::testing {
namespace {

namespace sfs = std::filesystem;

// Asks the engine for its names rather than looking at the disk, so tests can tell a registered
// database from a folder that merely exists.
bool listed(RealEngine& engine, const std::string& name) {
    auto names = engine.list_databases().value();
    return std::find(names.begin(), names.end(), name) != names.end();
}

void expect_codec(const Status& status, const std::string& text) {
    // Guards the reads of error() below, which need a failed status. A fatal assertion leaves just
    // this helper, so the calling test goes on after a failure here.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), EngineError::Kind::Codec);
    EXPECT_EQ(status.error().text(), text);
}

TEST(RealEngine, PingAndServerInformation) {
    EngineFixture f;
    auto engine = f.boot_ok();
    EXPECT_TRUE(engine->ping().has_value());
    const ServerInfo first = engine->get_server_info().value();
    EXPECT_EQ(first.version, "0.1.0");
    EXPECT_EQ(first.engine, "real");
    EXPECT_EQ(first.reserved_count, 0u);
    // Polls instead of sleeping for a fixed time, so a slow machine delays the test but does not
    // fail it. With a first reading of 12 ms, it waits for 17 or more.
    EXPECT_TRUE(orvanel::testing::eventually([&] {
        return engine->get_server_info().value().uptime_ms >= first.uptime_ms + 5;
    })) << "uptime grows";
}

TEST(RealEngine, CreateListAndDrop) {
    EngineFixture f;
    auto engine = f.boot_ok();
    ASSERT_TRUE(engine->create_database("x").has_value());
    EXPECT_TRUE(listed(*engine, "x"));
    EXPECT_TRUE(sfs::is_regular_file(f.folder("x") / "manifest.toml"));

    expect_codec(engine->create_database("x"), "database `x` already exists");
    // The boot has already made the default database, so its name is taken like any other.
    expect_codec(engine->create_database("default"), "database `default` already exists");
    // The name rule comes first, with its own text.
    const Status bad = engine->create_database("a b");
    ASSERT_FALSE(bad.has_value());
    // Compares with the validator's own error, so the test follows the rule's wording and checks
    // that the engine passes it on unchanged.
    EXPECT_EQ(bad.error(), page::validate_database_name("a b").error());
    // A refused name must leave nothing on disk.
    EXPECT_FALSE(sfs::exists(f.folder("a b")));

    expect_codec(engine->drop_database("never"), "database `never` not found");
    // Drop does not report the name rule: a name that could never be created is simply not found.
    expect_codec(engine->drop_database("a b"), "database `a b` not found");

    ASSERT_TRUE(engine->drop_database("x").has_value());
    EXPECT_FALSE(listed(*engine, "x"));
    EXPECT_FALSE(sfs::exists(f.folder("x")));
    // A second drop fails like that of an unknown name, so dropping is not idempotent.
    expect_codec(engine->drop_database("x"), "database `x` not found");

    // The name is free again at once.
    ASSERT_TRUE(engine->create_database("x").has_value());
    EXPECT_TRUE(listed(*engine, "x"));
}

TEST(RealEngine, CreateCompletesAnUnregisteredFolder) {
    EngineFixture f;
    // Made before the boot, so the engine starts with a folder that has no manifest. Boot must
    // leave it unregistered, and the later create must accept the existing folder and finish it
    // instead of answering that the database exists.
    sfs::create_directories(f.folder("half") / "wal");
    auto engine = f.boot_ok();
    EXPECT_FALSE(listed(*engine, "half"));
    ASSERT_TRUE(engine->create_database("half").has_value());
    EXPECT_TRUE(sfs::is_regular_file(f.folder("half") / "manifest.toml"));
}

TEST(RealEngine, DropOfAFolderRemovedByHandSucceeds) {
    EngineFixture f;
    auto engine = f.boot_ok();
    ASSERT_TRUE(engine->create_database("gone").has_value());
    // Takes the folder away while the database is still registered. The drop must treat the
    // missing folder as already deleted and still remove the name from the registry.
    sfs::remove_all(f.folder("gone"));
    EXPECT_TRUE(engine->drop_database("gone").has_value());
    EXPECT_FALSE(listed(*engine, "gone"));
}

TEST(RealEngine, DropFolderDeletionErrorIsIo) {
    EngineFixture f;
    auto engine = f.boot_ok();
    ASSERT_TRUE(engine->create_database("stuck").has_value());
    // Makes a removal under this name fail with EACCES, as a permission problem would, so the drop
    // reaches its error path.
    fs::faults::add({fs::Op::Remove, "stuck", EACCES, 0, 1});
    const Status dropped = engine->drop_database("stuck");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), EngineError::Kind::Io);
    // The drop reports the error, yet the name is already unregistered: a failed deletion does not
    // bring the database back.
    EXPECT_FALSE(listed(*engine, "stuck"));
    // What the failed deletion left is out of the name's way: a create starts afresh, and the
    // next boot neither opens it nor keeps it.
    EXPECT_FALSE(sfs::exists(f.folder("stuck")));
    ASSERT_TRUE(engine->create_database("stuck").has_value());
    ASSERT_TRUE(engine->drop_database("stuck").has_value());
    // Destroys the first engine before another one boots over the same data.
    engine.reset();
    auto rebooted = f.boot_ok();
    EXPECT_FALSE(listed(*rebooted, "stuck"));
    // The set-aside name for a dropped database's folder: the name with a .dropped- prefix.
    // Nothing may remain under it once the second engine is up.
    EXPECT_FALSE(sfs::exists(f.folder(".dropped-stuck")));
}

// Every operation on the default database, with arguments that do not matter.
std::vector<std::pair<std::string, std::function<Status(Engine&)>>> default_database_operations() {
    // Drops the value of a result and keeps its error, so calls with different result types fit
    // one function signature. Operations that already return a Status skip it.
    auto status = [](auto result) -> Status {
        if (result) return {};
        return fail(result.error());
    };
    // The order matters when the whole list runs against one open database: begin_transaction
    // comes before commit_transaction, and the rollback then runs after that commit.
    return {
        {"create_record", [=](Engine& e) { return status(e.create_record({}, {})); }},
        {"create_record_with_properties", [=](Engine& e) { return status(e.create_record_with_properties({})); }},
        {"lookup_by_rid", [=](Engine& e) { return status(e.lookup_by_rid(Rid(1))); }},
        {"update_record", [=](Engine& e) { return e.update_record(Rid(1), {}); }},
        {"delete_record", [=](Engine& e) { return e.delete_record(Rid(1)); }},
        {"bulk_insert", [=](Engine& e) { return status(e.bulk_insert({})); }},
        {"begin_transaction", [=](Engine& e) { return status(e.begin_transaction()); }},
        {"commit_transaction", [=](Engine& e) { return e.commit_transaction(); }},
        {"rollback_transaction", [=](Engine& e) { return e.rollback_transaction(); }},
        {"traverse", [=](Engine& e) { return status(e.traverse(Rid(1), {}, kLatestAsOf, 10)); }},
        {"ann_search", [=](Engine& e) { return status(e.ann_search({1.0f}, 1, kLatestAsOf)); }},
        {"bulk_create_vector_blobs", [=](Engine& e) { return status(e.bulk_create_vector_blobs({})); }},
        {"tombstone_vector_blob", [=](Engine& e) { return e.tombstone_vector_blob(Rid(1)); }},
        {"stream_episodes", [=](Engine& e) { return status(e.stream_episodes({})); }},
        {"publish_intent", [=](Engine& e) { return status(e.publish_intent({})); }},
        {"traverse_walk", [=](Engine& e) { return status(e.traverse_walk({})); }},
        {"record_episode", [=](Engine& e) { return status(e.record_episode({})); }},
        {"query_episodes", [=](Engine& e) { return status(e.query_episodes({})); }},
        {"get_node_state", [=](Engine& e) { return status(e.get_node_state(Rid(1))); }},
        {"get_co_change_context", [=](Engine& e) { return status(e.get_co_change_context({})); }},
        {"count_records", [=](Engine& e) { return status(e.count_records({})); }},
        {"get_episode_chain", [=](Engine& e) { return status(e.get_episode_chain({})); }},
        {"find_by_property", [=](Engine& e) { return status(e.find_by_property({})); }},
        {"bulk_attach_embeddings", [=](Engine& e) { return status(e.bulk_attach_embeddings({})); }},
        {"delete_by_property", [=](Engine& e) { return status(e.delete_by_property({})); }},
        {"truncate_kind", [=](Engine& e) { return status(e.truncate_kind(RecordKind::Node)); }},
        {"tombstone_at", [=](Engine& e) { return status(e.tombstone_at(Rid(1), 5)); }},
        {"tombstone_at_batch",
         [=](Engine& e) {
             return status(e.tombstone_at_batch({{Rid(1), 5}}));
         }},
    };
}

TEST(RealEngine, DroppingTheDefaultDatabaseLeavesEveryOperationNotOpenUntilItIsCreatedAgain) {
    EngineFixture f;
    auto engine = f.boot_ok();
    ASSERT_TRUE(engine->drop_database("default").has_value());
    EXPECT_FALSE(sfs::exists(f.folder("default")));
    for (const auto& [name, op] : default_database_operations()) {
        // Adds the operation's name to a failure message. Without it, a failure inside
        // expect_codec would not tell which entry of the list caused it.
        SCOPED_TRACE(name);
        expect_codec(op(*engine), "database `default` not open");
    }
    // The operations that need no database still answer.
    EXPECT_TRUE(engine->ping().has_value());
    EXPECT_TRUE(engine->get_server_info().has_value());
    // The timeline gives the same answer with the default database gone, so it does not report a
    // missing database.
    EXPECT_EQ(engine->get_timeline(Rid(1), 0, 0).error().kind(), EngineError::Kind::NotImplemented);

    ASSERT_TRUE(engine->create_database("default").has_value());
    for (const auto& [name, op] : default_database_operations()) {
        SCOPED_TRACE(name);
        const Status s = op(*engine);
        // The arguments are placeholders, so an operation may still fail for a reason of its own,
        // such as an unknown record. The check is just that the not-open error, which is of kind
        // Codec, has gone.
        EXPECT_TRUE(s.has_value() || s.error().kind() != EngineError::Kind::Codec);
    }
}

// Without the per-name lock both creates pass the existence check and open one folder twice.
TEST(RealEngine, ConcurrentCreatesOfOneNameOpenItOnce) {
    EngineFixture f;
    auto engine = f.boot_ok();
    constexpr int kThreads = 6;
    for (int round = 0; round < 3; ++round) {
        // A new name per round, race0 to race2, because a name created in one round stays taken in
        // the next.
        const std::string name = "race" + std::to_string(round);
        // Holds the threads until all six have arrived, so their creates overlap as closely as
        // possible.
        std::barrier start(kThreads);
        std::vector<Status> results(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is copied because the loop variable changes while threads run; the rest is
            // captured by reference and outlives them through the joins below. Each thread writes
            // its own slot of results, so no lock is needed.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = engine->create_database(name);
            });
        }
        // Results may be read only after the joins, which also keep the barrier and the vectors
        // alive until no thread uses them.
        for (auto& t : threads) t.join();
        int created = 0;
        for (const Status& s : results) {
            if (s) {
                ++created;
            } else {
                // Losers must get the ordinary duplicate error, not one caused by two opens of the
                // same folder. With six threads that means one success and five of these.
                expect_codec(s, "database `" + name + "` already exists");
            }
        }
        EXPECT_EQ(created, 1);
        EXPECT_TRUE(listed(*engine, name));
    }
}

// A holder that outlives the drop (a running operation or a background job) must not write
// index files into the removed folder, nor over a later database of the same name.
TEST(RealEngine, DroppedDatabaseWritesNoIndexFiles) {
    EngineFixture f;
    auto engine = f.boot_ok();
    ASSERT_TRUE(engine->create_database("reused").has_value());
    // This shared pointer keeps the database object alive after the registry lets go of it, as a
    // running operation would.
    std::shared_ptr<Database> held = engine->registry().find("reused");
    ASSERT_TRUE(held);
    ASSERT_TRUE(engine->drop_database("reused").has_value());
    EXPECT_TRUE(held->drop_state.dropped());

    // On a dropped database both calls report success but write nothing, so a late holder needs no
    // special handling. The folder check below would catch either one creating the folder again.
    EXPECT_TRUE(close_database(*held).has_value());
    EXPECT_TRUE(flush_indexes(*held).has_value());
    EXPECT_FALSE(sfs::exists(f.folder("reused")));

    ASSERT_TRUE(engine->create_database("reused").has_value());
    const fs::Path snapshot = f.folder("reused") / "indexes" / "count_store.snapshot";
    // Clears the new database's snapshot, so that if the old handle wrote to the path they share,
    // the file would reappear and be noticed.
    sfs::remove(snapshot);
    EXPECT_TRUE(close_database(*held).has_value());
    EXPECT_TRUE(flush_indexes(*held).has_value());
    EXPECT_FALSE(sfs::exists(snapshot));
    // The counterpart check: closing the live database does write the snapshot. This shows that
    // the file was absent above because of the drop, not because closing never produces it.
    EXPECT_TRUE(close_database(*engine->registry().find("reused")).has_value());
    EXPECT_TRUE(sfs::exists(snapshot));
}

// A stand-in engine that answers NotImplemented everywhere and keeps the default bodies.
class StubEngine : public Engine {
public:
    Result<std::vector<AnnHit>> ann_search(std::vector<float>, uint32_t, int64_t) override {
        return no<std::vector<AnnHit>>();
    }
    Status ping() override { return {}; }
    Result<ServerInfo> get_server_info() override { return no<ServerInfo>(); }
    Result<std::vector<std::string>> list_databases() override { return no<std::vector<std::string>>(); }
    Status create_database(std::string_view) override { return no<void>(); }
    Status drop_database(std::string_view) override { return no<void>(); }
    Result<Rid> create_record(RecordHeader, Bytes) override { return no<Rid>(); }
    Result<Rid> create_record_with_properties(CreateRecordInput) override { return no<Rid>(); }
    Result<std::optional<StoredRecord>> lookup_by_rid(Rid) override { return no<std::optional<StoredRecord>>(); }
    Status update_record(Rid, Bytes) override { return no<void>(); }
    Status delete_record(Rid) override { return no<void>(); }
    Result<std::vector<Rid>> bulk_insert(std::vector<RecordInput>) override { return no<std::vector<Rid>>(); }
    Result<uint64_t> begin_transaction() override { return no<uint64_t>(); }
    Status commit_transaction() override { return no<void>(); }
    Status rollback_transaction() override { return no<void>(); }
    Result<std::vector<StoredRecord>> traverse(Rid, std::vector<std::string>, int64_t, uint32_t) override {
        return no<std::vector<StoredRecord>>();
    }
    Result<BulkCreateOutcome> bulk_create_vector_blobs(std::vector<VectorBlobInput>) override {
        return no<BulkCreateOutcome>();
    }
    Status tombstone_vector_blob(Rid) override { return no<void>(); }
    Result<EpisodeListChunk> stream_episodes(episode::EpisodeStreamFilter, EpisodeListRange) override {
        return no<EpisodeListChunk>();
    }
    Result<IntentOutcome> publish_intent(IntentInput) override { return no<IntentOutcome>(); }
    Result<WalkResult> traverse_walk(TraversalQuery) override { return no<WalkResult>(); }
    Result<RecordEpisodeOutcome> record_episode(const EpisodeInput&) override { return no<RecordEpisodeOutcome>(); }
    Result<EpisodePage> query_episodes(episode::EpisodeQuery) override { return no<EpisodePage>(); }
    Result<std::optional<coord::NodeStateSnapshot>> get_node_state(Rid) override {
        return no<std::optional<coord::NodeStateSnapshot>>();
    }
    Result<CoChangeContext> get_co_change_context(CoChangeQuery) override { return no<CoChangeContext>(); }
    Result<CountResult> count_records(CountQuery) override { return no<CountResult>(); }
    Result<std::vector<ChainEpisode>> get_episode_chain(EpisodeChainQuery) override {
        return no<std::vector<ChainEpisode>>();
    }
    Result<std::vector<StoredRecord>> find_by_property(FindByPropertyQuery) override {
        return no<std::vector<StoredRecord>>();
    }
    Result<AttachOutcome> bulk_attach_embeddings(std::vector<EmbeddingInput>) override { return no<AttachOutcome>(); }
    Result<uint64_t> delete_by_property(DeleteByPropertyQuery) override { return no<uint64_t>(); }
    Result<uint64_t> truncate_kind(RecordKind) override { return no<uint64_t>(); }

protected:
    // The type must be spelled out at each call, as there is no argument to deduce it from. With
    // void it serves the methods that return a Status.
    template <typename T>
    static Result<T> no() {
        return fail(EngineError::not_implemented());
    }
};

// The stand-in with a tombstone_at and an ann_search of its own.
class TombstoneOnly final : public StubEngine {
public:
    Result<bool> tombstone_at(Rid rid, int64_t invalid_at) override {
        // Logged before the outcome is decided, so failed calls appear in the list too.
        calls.push_back(rid);
        // The time chooses the outcome: a negative one fails, an even one gives true and an odd
        // one gives false. So 4 is true, 3 is false and -5 is an error.
        if (invalid_at < 0) return fail(EngineError::record_not_found(rid));
        return invalid_at % 2 == 0;  // either answer counts as tombstoned
    }
    // Echoes its arguments, so a test sees what reached it.
    Result<std::vector<AnnHit>> ann_search(std::vector<float> query, uint32_t k, int64_t as_of) override {
        return std::vector<AnnHit>{{static_cast<uint64_t>(query.size()), static_cast<float>(k)},
                                   {static_cast<uint64_t>(as_of), 0}};
    }
    std::vector<Rid> calls;
};

// A rid named twice is tombstoned once, at its last time; each of its items is listed.
TEST(EngineDefaults, TombstoneBatchListsTheFailedItemsInOrder) {
    TombstoneOnly engine;
    EXPECT_EQ(engine.tombstone_at_batch({}).value(), std::vector<Rid>{});
    const auto rejected =
        engine.tombstone_at_batch({{Rid(1), 2}, {Rid(2), 4}, {Rid(3), 3}, {Rid(4), -5}, {Rid(2), -1}}).value();
    // Rid 2 comes with 4 and then -1. The last time counts, so its single call fails and both of
    // its items are listed, on either side of Rid 4, which fails with -5. Rid 3 gets false for the
    // odd time 3, which is not a failure, so it is left out.
    EXPECT_EQ(rejected, (std::vector<Rid>{Rid(2), Rid(4), Rid(2)}));
    // Four calls for five items, in the order in which each rid first appears.
    EXPECT_EQ(engine.calls, (std::vector<Rid>{Rid(1), Rid(2), Rid(3), Rid(4)}));
}

TEST(EngineDefaults, WithoutTombstoneAtEveryItemIsListed) {
    StubEngine engine;
    // Engine's own tombstone_at refuses, and the batch below is built on it. The batch still
    // succeeds as a call and hands back its items as failed, with Rid 3 listed twice because it
    // was given twice.
    EXPECT_EQ(engine.tombstone_at(Rid(7), 1).error().kind(), EngineError::Kind::NotImplemented);
    EXPECT_EQ(engine.tombstone_at_batch({{Rid(3), 1}, {Rid(1), 2}, {Rid(3), 3}}).value(),
              (std::vector<Rid>{Rid(3), Rid(1), Rid(3)}));
}

TEST(EngineDefaults, TimelineIsNotImplemented) {
    StubEngine engine;
    const auto timeline = engine.get_timeline(Rid(99), 0, 100);
    ASSERT_FALSE(timeline.has_value());
    EXPECT_EQ(timeline.error().kind(), EngineError::Kind::NotImplemented);
    EXPECT_EQ(timeline.error().display(), "not implemented");
}

}  // namespace
}  // namespace orvanel::engine::testing
