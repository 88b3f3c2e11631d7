// Helpers for the write tests: a database opened and reopened under a temporary data folder, and
// a look at what each index answers (counters, property index, node UUIDs, read-view edges).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "engine/file/close.h"
#include "engine/file/open.h"
#include "engine/queries.h"
#include "index/property_map.h"
#include "support/temp_dir.h"
#include "wire/key_text.h"

namespace orvanel::engine::testing {

inline Bytes bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

inline std::string edge_json(const std::string& from, const std::string& to,
                             const std::string& type) {
    return R"({"source":")" + from + R"(","target":")" + to + R"(","kind":")" + type + R"("})";
}

inline RecordHeader header_of(RecordKind kind, int64_t valid_at = 1000) {
    RecordHeader h;
    h.kind = kind;
    h.valid_at = valid_at;
    return h;
}

inline CreateRecordInput node_input(const std::string& uuid, const std::string& colour) {
    return {
        bytes_of("node " + uuid), {{"id", uuid}, {"colour", colour}}, header_of(RecordKind::Node)};
}

// A database "db1" in its own data folder; reopen() drops it (no close: as after a kill) and
// opens it again, so every index comes back through the open's recovery.
class WriteDb {
  public:
    WriteDb() { reopen(); }
    Database& operator*() { return *db_; }
    Database* operator->() { return db_.get(); }
    const fs::Path& data_dir() const { return dir_.path(); }

    // Closes the database (index files written) and opens it again.
    void close_and_reopen() {
        ASSERT_TRUE(close_database(*db_));
        reopen();
    }
    // Drops the database without a close (as a kill would leave it).
    void close() { db_.reset(); }
    void reopen() {
        db_.reset();
        auto opened = open_database(
            {.data_dir = dir_.path(), .name = "db1", .page_cache_bytes = 0, .context = {.env = &env_}});
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        db_ = std::move(*opened);
    }

  private:
    orvanel::testing::TempDir dir_;
    env::MapEnvironment env_;
    std::shared_ptr<Database> db_;
};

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

inline uint64_t resolved(const Database& db, std::string_view uuid) {
    auto rid = db.read_view->resolve_node_uuid(uuid);
    return rid ? rid->raw() : 0;
}

// Out-neighbours over the edge types `types`, at the latest state.
inline std::vector<uint64_t> out_neighbours(const Database& db, Rid from,
                                            std::vector<std::string> types) {
    std::vector<uint64_t> ids;
    for (Rid n : db.read_view->neighbours(from, types, kLatestAsOf, 1000)) ids.push_back(n.raw());
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace orvanel::engine::testing
