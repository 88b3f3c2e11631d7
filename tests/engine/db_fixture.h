// Helpers for open tests: writes as the engine makes them (record, then its index appends, in one
// hold of the commit gate), a clean close through the index writers, and a comparable picture of
// everything the indexes answer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "engine/file/open.h"
#include "engine/file/recovery/wal_position.h"
#include "index/property_index.h"
#include "support/temp_dir.h"
#include "wire/property_blob.h"

namespace orvanel::engine::testing {

inline const std::string kDb = "db1";

inline Result<std::shared_ptr<Database>> open_db(const fs::Path& data_dir, const env::Environment& env) {
    return open_database({.data_dir = data_dir, .name = kDb, .page_cache_bytes = 0, .context = {.env = &env}});
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A Node whose typed properties are `props` (an "id" string among them makes it a UUID node).
inline Rid write_node(Database& db, const std::vector<TypedProperty>& props, int64_t valid_at = 1000) {
    auto body = wire::build_stored_body(RecordKind::Node, props, bytes_of("node body"));
    EXPECT_TRUE(body.has_value());
    RecordHeader h;
    h.kind = RecordKind::Node;
    h.valid_at = valid_at;
    auto hold = db.records->gate().hold_shared();
    auto rid = db.records->create(hold, h, *body, "engine");
    EXPECT_TRUE(rid.has_value());
    for (const auto& p : props) {
        if (const auto* uuid = std::get_if<std::string>(&p.value); uuid && p.key == "id") {
            db.read_view->insert_node_uuid(*uuid, *rid);
            if (db.rid_uuid_persistence) {
                EXPECT_TRUE(db.rid_uuid_persistence->append(*rid, *uuid));
            }
        }
    }
    db.counts->increment(to_byte(RecordKind::Node));
    index::index_property_on_write(db.property_index, db.property_persistence.get(), to_byte(RecordKind::Node),
                                   rid->raw(), props);
    return *rid;
}

inline Rid write_uuid_node(Database& db, const std::string& uuid, const std::string& colour) {
    return write_node(db, {{"id", uuid}, {"colour", colour}});
}

// An Edge between two UUID nodes, valid from `valid_at`.
inline Rid write_edge(Database& db, const std::string& from, const std::string& to, const std::string& type,
                      int64_t valid_at) {
    const std::string json = R"({"source":")" + from + R"(","target":")" + to + R"(","kind":")" + type + R"("})";
    std::vector<TypedProperty> props{{"weight", int64_t{3}}};
    auto body = wire::build_stored_body(RecordKind::Edge, props, bytes_of(json));
    EXPECT_TRUE(body.has_value());
    RecordHeader h;
    h.kind = RecordKind::Edge;
    h.valid_at = valid_at;
    auto hold = db.records->gate().hold_shared();
    auto rid = db.records->create(hold, h, *body, "engine");
    EXPECT_TRUE(rid.has_value());
    h.rid = *rid;
    EXPECT_TRUE(db.read_view->insert_edge(h, wire::stored_client_body(*body).value()));
    db.counts->increment(to_byte(RecordKind::Edge));
    index::index_property_on_write(db.property_index, db.property_persistence.get(), to_byte(RecordKind::Edge),
                                   rid->raw(), props);
    return *rid;
}

// A VectorBlob of 64 floats as the engine writes it; with `indexed` false only the record is
// written (as when a kill lost its node-log append).
inline Rid write_vector_blob(Database& db, float seed, bool indexed = true) {
    std::vector<uint8_t> body(64 * 4);
    for (size_t i = 0; i < 64; ++i) {
        const float v = seed + static_cast<float>(i % 7);
        std::memcpy(body.data() + i * 4, &v, 4);
    }
    RecordHeader h;
    h.kind = RecordKind::VectorBlob;
    h.valid_at = 1000;
    auto hold = db.records->gate().hold_shared();
    auto rid = db.records->create(hold, h, body, "engine");
    EXPECT_TRUE(rid.has_value());
    h.rid = *rid;
    if (indexed) {
        EXPECT_TRUE(db.ann->index_vector_blob(rid->raw(), h, body));
    }
    db.counts->increment(to_byte(RecordKind::VectorBlob));
    return *rid;
}

// A Node delete as the engine makes it: the record and its counter (the property index is
// pruned later by maintenance; finds check liveness).
inline void delete_node(Database& db, Rid rid) {
    auto hold = db.records->gate().hold_shared();
    ASSERT_TRUE(db.records->delete_record(hold, rid, "engine"));
    db.counts->decrement(to_byte(RecordKind::Node));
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
        auto rid = db.read_view->resolve_node_uuid(u);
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
    std::shared_lock lock(db.property_index.lock);
    p.properties = db.property_index.map;
    return p;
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
    delete_node(db, write_node(db, {}));
    write_node(db, {});
    write_node(db, {{"id", int64_t{42}}});
    write_node(db, {{"note", std::string(257, 'x')}, {"short", std::string(256, 'y')}});
    return p;
}

}  // namespace orvanel::engine::testing
