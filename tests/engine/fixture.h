// The engine tests' set-up: databases opened as the engine opens them over a temporary data
// folder with an environment of their own (the process environment plays no part), records
// written through the engine's own write path, a clean close through the index writers, and
// what each index answers. Only a record whose body is damaged is put into the store by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/file.h"
#include "core/properties.h"
#include "core/record.h"
#include "engine/file/close.h"
#include "engine/file/database.h"
#include "engine/file/open.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/real_engine.h"
#include "engine/file/upkeep/wal_position.h"
#include "engine/queries.h"
#include "index/property_hash.h"
#include "index/property_index.h"
#include "index/property_map.h"
#include "page/bucket.h"
#include "page/buckets.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "wal/format.h"
#include "wal/reader.h"
#include "wire/key_text.h"
#include "wire/property_blob.h"

namespace orvanel::engine::testing {

using ::orvanel::testing::bytes_of;

inline constexpr int64_t kOpen = kOpenInvalidAt;
inline const std::string kDb = "db1";

inline TypedProperty prop(std::string key, TypedValue value) {
    return {std::move(key), std::move(value)};
}

inline RecordHeader header_of(RecordKind kind, int64_t valid_at = 1000, int64_t invalid_at = kOpen) {
    RecordHeader h;
    h.kind = kind;
    h.valid_at = valid_at;
    h.invalid_at = invalid_at;
    return h;
}

inline std::string edge_json(const std::string& from, const std::string& to, const std::string& type) {
    return R"({"source":")" + from + R"(","target":")" + to + R"(","kind":")" + type + R"("})";
}

inline CreateRecordInput node_input(const std::string& uuid, const std::string& colour) {
    return {bytes_of("node " + uuid), {{"id", uuid}, {"colour", colour}}, header_of(RecordKind::Node)};
}

// ---- opening

// The database kDb under `data_dir`, as the write and open tests open it.
inline Result<std::shared_ptr<Database>> open_db(const fs::Path& data_dir, const env::Environment& env) {
    return open_database({.data_dir = data_dir, .name = kDb, .page_cache_bytes = 0, .context = {.env = &env}});
}

// As open_db; a failure fails the test and gives null.
inline std::shared_ptr<Database> open_db_ok(const fs::Path& data_dir, const env::Environment& env) {
    auto db = open_db(data_dir, env);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
    return db ? *db : nullptr;
}

// kDb's vector node log and manifest removed, as a lost index leaves the folder.
inline void lose_node_log(const fs::Path& data_dir) {
    ASSERT_TRUE(fs::remove_file(data_dir / kDb / "paged-records" /
                                page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize)));
    ASSERT_TRUE(fs::remove_file(data_dir / kDb / "indexes" / "hnsw.manifest"));
}

// One database in a data folder of its own; reopen() drops it without a close (as a kill would
// leave it) and opens it again, so every index comes back through the open's recovery.
class TestDatabase {
public:
    // kDb with the smallest page cache.
    TestDatabase() : TestDatabase(options_named(kDb)) {}
    // `options` without its data folder and context: those are the fixture's.
    explicit TestDatabase(DatabaseOpenOptions options) : options_(std::move(options)) {
        options_.data_dir = dir_.path();
        options_.context = OpenContext{.env = &env_};
        reopen();
    }
    Database& operator*() { return *db_; }
    Database* operator->() { return db_.get(); }
    const fs::Path& data_dir() const { return dir_.path(); }
    // What the next open reads its settings from.
    env::MapEnvironment& env() { return env_; }

    // Closes the database (index files written) and opens it again.
    void close_and_reopen() {
        ASSERT_TRUE(close_database(*db_));
        reopen();
    }
    // Drops the database without a close (as a kill would leave it).
    void close() { db_.reset(); }
    void reopen() {
        db_.reset();
        auto opened = open_database(options_);
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        db_ = std::move(*opened);
    }

    static DatabaseOpenOptions options_named(std::string name) {
        DatabaseOpenOptions options;
        options.name = std::move(name);
        options.page_cache_bytes = 0;
        return options;
    }

private:
    ::orvanel::testing::TempDir dir_;
    env::MapEnvironment env_;
    DatabaseOpenOptions options_;
    std::shared_ptr<Database> db_;
};

// Options over a temporary data folder, for the tests of the registry, the boot and the close.
class EngineFixture {
public:
    EngineFixture() {
        options.data_dir = dir.path() / "data";
        options.page_cache_bytes = 4u << 20;
        options.read_view_delta_capacity = 1000;
    }
    ~EngineFixture() { fs::faults::clear(); }

    Result<std::shared_ptr<RealEngine>> boot() { return open_database_registry(options, context()); }
    std::shared_ptr<RealEngine> boot_ok() {
        auto engine = boot();
        if (!engine) throw std::runtime_error("boot failed: " + engine.error().display());
        return *engine;
    }
    OpenContext context() { return OpenContext{.env = &env}; }

    // Lets `engine` (the last reference to it) go as a kill leaves the folder: no database is
    // closed, and nothing of that engine writes there afterwards (its background jobs and a
    // compaction pass write only while the database is not dropped), so a boot over the same
    // folder recovers from what the acknowledged writes alone put on disk.
    static void drop_unclosed(std::shared_ptr<RealEngine>& engine) {
        for (const std::string& name : engine->registry().names()) {
            const std::shared_ptr<Database> db = engine->registry().find(name);
            if (!db) continue;
            if (db->ann) db->ann->stop_compaction();
            db->drop_state.mark_dropped();
        }
        engine.reset();
    }

    fs::Path folder(const std::string& name) const { return options.data_dir / name; }
    // A database folder as an earlier run left it: made by a full open, then released.
    void make_database(const std::string& name) {
        auto db = open_database(database_open_options(options, name, context()));
        if (!db) throw std::runtime_error("open failed: " + db.error().display());
    }
    static void write_text(const fs::Path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    ::orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    EngineOptions options;
};

// ---- writes through the engine

// A record with typed properties, written as a create does.
inline Rid put(Database& db, RecordKind kind, std::vector<TypedProperty> props = {}, int64_t valid_at = 0,
               int64_t invalid_at = kOpen, Bytes body = {'b'}) {
    auto rid = create_record_with_properties(db, CreateRecordInput{.body = std::move(body),
                                                                   .properties = std::move(props),
                                                                   .header = header_of(kind, valid_at, invalid_at)});
    EXPECT_TRUE(rid) << rid.error().text();
    return rid.value_or(Rid());
}

// A record whose stored body is given as is (a damaged one the engine never writes): the store
// and the counter, and `indexed` straight into the property index.
inline Rid put_raw(Database& db, RecordKind kind, const Bytes& stored, int64_t valid_at = 0, int64_t invalid_at = kOpen,
                   const std::vector<TypedProperty>& indexed = {}) {
    auto rid = db.records->create(header_of(kind, valid_at, invalid_at), stored, "engine");
    EXPECT_TRUE(rid) << rid.error().text();
    db.counts->increment(to_byte(kind));
    std::unique_lock lock(db.property_index.lock);
    for (const auto& p : indexed) {
        const std::string text = wire::property_value_key_text(p.value);
        if (index::is_indexable(p.key, text))
            db.property_index.map.insert(index::property_key(to_byte(kind), p.key, text), rid->raw());
    }
    return *rid;
}

// A stored body whose property prefix declares more bytes than follow it.
inline Bytes malformed_body() {
    return {0xFE, 0xED, 0xBE, 0xEF, 0xFF, 0, 0, 0, 1};
}

// An Edge record `type` from -> to in the binary body layout.
inline Bytes edge_body(Rid from, Rid to, const std::string& type) {
    Bytes body;
    body.push_back(static_cast<uint8_t>(type.size()));
    body.push_back(0);
    body.insert(body.end(), type.begin(), type.end());
    for (uint64_t v : {from.raw(), to.raw()})
        for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return body;
}

inline Rid put_edge(Database& db, Rid from, Rid to, const std::string& type, int64_t valid_at = 0,
                    int64_t invalid_at = kOpen, std::vector<TypedProperty> props = {}) {
    return put(db, RecordKind::Edge, std::move(props), valid_at, invalid_at, edge_body(from, to, type));
}

// A Node whose typed properties are `props` (an "id" string among them makes it a UUID node).
inline Rid write_node(Database& db, const std::vector<TypedProperty>& props, int64_t valid_at = 1000) {
    return put(db, RecordKind::Node, props, valid_at, kOpen, bytes_of("node body"));
}

inline Rid write_uuid_node(Database& db, const std::string& uuid, const std::string& colour) {
    return write_node(db, {{"id", uuid}, {"colour", colour}});
}

// An Edge between two UUID nodes, valid from `valid_at`.
inline Rid write_edge(Database& db, const std::string& from, const std::string& to, const std::string& type,
                      int64_t valid_at) {
    return put(db, RecordKind::Edge, {{"weight", int64_t{3}}}, valid_at, kOpen, bytes_of(edge_json(from, to, type)));
}

// A VectorBlob of 64 floats as the engine writes it; with `indexed` false only the record and
// its counter are written (as when a kill lost its node-log append).
inline Rid write_vector_blob(Database& db, float seed, bool indexed = true) {
    std::vector<uint8_t> body(64 * 4);
    for (size_t i = 0; i < 64; ++i) {
        const float v = seed + static_cast<float>(i % 7);
        std::memcpy(body.data() + i * 4, &v, 4);
    }
    const RecordHeader h = header_of(RecordKind::VectorBlob);
    if (indexed) {
        auto rid = create_record(db, h, body);
        EXPECT_TRUE(rid) << rid.error().text();
        return rid.value_or(Rid());
    }
    auto rid = db.records->create(h, wire::store_body_without_properties(body), "engine");
    EXPECT_TRUE(rid.has_value());
    db.counts->increment(to_byte(RecordKind::VectorBlob));
    return rid.value_or(Rid());
}

// Rows of 64 values drawn from the normal distribution: as many directions as vectors.
inline std::vector<std::vector<float>> random_vectors(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    std::vector<std::vector<float>> out(n, std::vector<float>(64));
    for (auto& v : out)
        for (float& x : v) x = d(rng);
    return out;
}

// What a clean close writes: the record checkpoint and every index file at the live position.
inline void clean_close(Database& db) {
    ASSERT_TRUE(db.records->checkpoint());  // also puts the node log's pages on disk
    ASSERT_TRUE(db.ann->hnsw()->flush_manifest());
    const auto live = live_wal_position(db.records, db.layout.wal);
    ASSERT_TRUE(db.rid_uuid_persistence->write_manifest(live));
    auto edges = db.read_view->flush_edge_adj_manifest();
    ASSERT_TRUE(edges.has_value());
    ASSERT_TRUE(*edges);
    uint64_t keys;
    {
        std::shared_lock lock(db.property_index.lock);
        keys = db.property_index.map.len();
    }
    ASSERT_TRUE(db.property_persistence->write_manifest(keys, live));
    {
        std::shared_lock lock(db.property_index.lock);
        ASSERT_TRUE(db.property_persistence->write_snapshot(db.property_index.map));
    }
    ASSERT_TRUE(db.counts->save(db.layout.indexes, live));
}

// A small graph: four UUID nodes, three edges valid from t = 500, a deleted Node, a Node without
// properties, one whose "id" is an integer, and one with a 257-byte value.
struct Populated {
    std::vector<std::string> uuids{"n-a", "n-b", "n-c", "n-d"};
};

inline Populated populate(Database& db) {
    Populated p;
    for (const auto& u : p.uuids) write_uuid_node(db, u, u == "n-a" ? "red" : "blue");
    write_edge(db, "n-a", "n-b", "KNOWS", 500);
    write_edge(db, "n-a", "n-c", "KNOWS", 500);
    write_edge(db, "n-b", "n-c", "LIKES", 500);
    EXPECT_TRUE(delete_record(db, write_node(db, {})));
    write_node(db, {});
    write_node(db, {{"id", int64_t{42}}});
    write_node(db, {{"note", std::string(257, 'x')}, {"short", std::string(256, 'y')}});
    return p;
}

// ---- what the indexes answer

inline uint64_t count_of(const Database& db, RecordKind kind) {
    return db.counts->get(to_byte(kind));
}

// Record ids the property index holds for kind/name = value.
inline std::vector<uint64_t> indexed(const Database& db, RecordKind kind, std::string_view name,
                                     const TypedValue& value) {
    const std::string text = wire::property_value_key_text(value);
    std::shared_lock lock(db.property_index.lock);
    auto ids = db.property_index.map.lookup(index::property_key(to_byte(kind), name, text));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The live records' properties that the property index does not list for them, as
// "rid name=text": what a find answered from the index would miss. Ids the index lists beyond
// these are harmless (every reader checks the records it gets).
inline std::vector<std::string> unindexed_properties(const Database& db) {
    std::vector<std::string> missing;
    for (const RecordHeader& h : db.records->iter_live()) {
        auto record = lookup_by_rid(db, h.rid);
        if (!record || !*record) continue;
        for (const TypedProperty& p : (*record)->properties) {
            const std::string text = wire::property_value_key_text(p.value);
            if (!index::is_indexable(p.key, text)) continue;
            std::shared_lock lock(db.property_index.lock);
            if (!db.property_index.map.contains(index::property_key(to_byte(h.kind), p.key, text), h.rid.raw()))
                missing.push_back(std::to_string(h.rid.raw()) + " " + p.key + "=" + text);
        }
    }
    return missing;
}

inline uint64_t resolved(const Database& db, std::string_view uuid) {
    auto rid = db.read_view->placement().resolve_node_uuid(uuid);
    return rid ? rid->raw() : 0;
}

// Out-neighbours over the edge types `types`, at the latest state.
inline std::vector<uint64_t> out_neighbours(const Database& db, Rid from, std::vector<std::string> types) {
    std::vector<uint64_t> ids;
    for (Rid n : db.read_view->neighbours(from, types, kLatestAsOf, 1000)) ids.push_back(n.raw());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Everything the indexes answer about a set of UUID nodes.
struct Picture {
    std::map<std::string, uint64_t> uuids;  // uuid -> rid (0 when unresolved)
    uint64_t uuid_count = 0;
    uint64_t edge_count = 0;
    std::map<std::string, std::vector<uint64_t>> out_now;     // uuid -> neighbours at t = 10^6
    std::map<std::string, std::vector<uint64_t>> out_before;  // uuid -> neighbours at t = 1
    index::KindCounts counts{};
    index::PropertyMap properties;

    friend bool operator==(const Picture& a, const Picture& b) {
        return a.uuids == b.uuids && a.uuid_count == b.uuid_count && a.edge_count == b.edge_count &&
               a.out_now == b.out_now && a.out_before == b.out_before && a.counts == b.counts &&
               a.properties == b.properties;
    }
};

inline Picture picture(const Database& db, const std::vector<std::string>& uuids) {
    Picture p;
    p.uuid_count = db.read_view->node_uuid_count();
    p.edge_count = db.read_view->edge_count();
    for (const auto& u : uuids) {
        auto rid = db.read_view->placement().resolve_node_uuid(u);
        p.uuids[u] = rid ? rid->raw() : 0;
        if (!rid) continue;
        for (auto [at, out] : {std::pair{int64_t{1'000'000}, &p.out_now}, std::pair{int64_t{1}, &p.out_before}}) {
            std::vector<uint64_t> ids;
            const std::vector<std::string> types{"KNOWS", "LIKES", "NEXT"};
            for (Rid n : db.read_view->neighbours(*rid, types, at, 1000)) ids.push_back(n.raw());
            std::sort(ids.begin(), ids.end());
            (*out)[u] = ids;
        }
    }
    p.counts = db.counts->counts();
    {
        std::shared_lock lock(db.property_index.lock);
        p.properties = db.property_index.map;
    }
    // What a find answers: ids the index lists for a record that no longer holds the value (a
    // log trusted after an unclean stop keeps them; every reader checks its records) are left out.
    std::map<uint64_t, std::vector<index::PropertyKey>> held;
    const auto holds = [&](const index::PropertyKey& key, uint64_t rid) {
        auto [it, fresh] = held.try_emplace(rid);
        if (fresh) {
            auto record = lookup_by_rid(db, Rid(rid));
            if (record && *record) {
                for (const TypedProperty& prop : (*record)->properties) {
                    const std::string text = wire::property_value_key_text(prop.value);
                    it->second.emplace_back(index::property_key(to_byte((*record)->header.kind), prop.key, text));
                }
            }
        }
        return std::ranges::find(it->second, key) != it->second.end();
    };
    p.properties.retain(holds);
    return p;
}

// Every committed log transaction of the database, oldest first.
inline std::vector<wal::ReplayedTx> wal_txs(const Database& db) {
    std::vector<std::filesystem::path> segments;
    for (const auto& e : std::filesystem::directory_iterator(db.layout.wal))
        if (e.path().extension() == ".wal") segments.push_back(e.path());
    std::sort(segments.begin(), segments.end());
    std::vector<wal::ReplayedTx> out;
    for (const auto& s : segments) {
        auto reader = wal::SegmentReader::open(s);
        EXPECT_TRUE(reader);
        wal::ReplayedTx tx;
        while (true) {
            auto more = wal::read_wal_tx(*reader, tx);
            EXPECT_TRUE(more);
            if (!more || !*more) break;
            out.push_back(tx);
        }
    }
    return out;
}

// A gtest fixture over one TestDatabase named "default", with the writers bound to it.
class ReadFixture : public ::testing::Test {
protected:
    void reopen() { db_.reopen(); }
    void close_and_reopen() { db_.close_and_reopen(); }
    Database& db() { return *db_; }

    Rid put(RecordKind kind, std::vector<TypedProperty> props = {}, int64_t valid_at = 0, int64_t invalid_at = kOpen,
            Bytes body = {'b'}) {
        return testing::put(db(), kind, std::move(props), valid_at, invalid_at, std::move(body));
    }
    Rid put_raw(RecordKind kind, const Bytes& stored, int64_t valid_at = 0, int64_t invalid_at = kOpen,
                const std::vector<TypedProperty>& indexed = {}) {
        return testing::put_raw(db(), kind, stored, valid_at, invalid_at, indexed);
    }
    Rid put_edge(Rid from, Rid to, const std::string& type, int64_t valid_at = 0, int64_t invalid_at = kOpen,
                 std::vector<TypedProperty> props = {}) {
        return testing::put_edge(db(), from, to, type, valid_at, invalid_at, std::move(props));
    }
    std::vector<wal::ReplayedTx> wal_txs() { return testing::wal_txs(db()); }

    static DatabaseOpenOptions read_options() {
        DatabaseOpenOptions options = TestDatabase::options_named("default");
        options.vector_dims = 8;
        options.page_cache_bytes = 16u << 20;
        options.read_view_delta_capacity = 1000;
        return options;
    }

    TestDatabase db_{read_options()};
};

}  // namespace orvanel::engine::testing
