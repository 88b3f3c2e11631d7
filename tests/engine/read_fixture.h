// A real database opened over a temp folder, and record writes made straight through its
// record store, counters, property index and read-view (as the engine's writers leave them).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/properties.h"
#include "core/record.h"
#include "engine/file/database.h"
#include "engine/file/open.h"
#include "index/property_hash.h"
#include "index/property_map.h"
#include "support/temp_dir.h"
#include "wal/format.h"
#include "wal/reader.h"
#include "wire/key_text.h"
#include "wire/property_blob.h"

namespace orvanel::engine::testing {

inline constexpr int64_t kOpen = kOpenInvalidAt;

class ReadFixture : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    void reopen() {
        db_.reset();
        auto opened = open_database({.data_dir = dir_.path(),
                                     .name = "default",
                                     .vector_dims = 8,
                                     .page_cache_bytes = 16u << 20,
                                     .read_view_delta_capacity = 1000});
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::move(*opened);
    }

    Database& db() { return *db_; }

    // A record with typed properties, indexed and counted as a create leaves it.
    Rid put(RecordKind kind, std::vector<TypedProperty> props = {}, int64_t valid_at = 0, int64_t invalid_at = kOpen,
            Bytes body = {'b'}) {
        auto stored = wire::build_stored_body(kind, props, body);
        EXPECT_TRUE(stored);
        return put_raw(kind, *stored, valid_at, invalid_at, props);
    }

    // A record whose stored body is given as is; `indexed` lists the properties to index.
    Rid put_raw(RecordKind kind, const Bytes& stored, int64_t valid_at = 0, int64_t invalid_at = kOpen,
                const std::vector<TypedProperty>& indexed = {}) {
        RecordHeader h;
        h.kind = kind;
        h.valid_at = valid_at;
        h.invalid_at = invalid_at;
        auto rid = db().records->create(h, stored, "engine");
        EXPECT_TRUE(rid) << rid.error().text();
        db().counts->increment(to_byte(kind));
        std::unique_lock lock(db().property_index.lock);
        for (const auto& p : indexed) {
            const std::string text = wire::property_value_key_text(p.value);
            if (index::is_indexable(p.key, text))
                db().property_index.map.insert(index::property_key(to_byte(kind), p.key, text), rid->raw());
        }
        return *rid;
    }

    // An Edge record `type` from -> to, in the store and in the read-view.
    Rid put_edge(Rid from, Rid to, const std::string& type, int64_t valid_at = 0, int64_t invalid_at = kOpen) {
        Bytes body;
        body.push_back(static_cast<uint8_t>(type.size()));
        body.push_back(0);
        body.insert(body.end(), type.begin(), type.end());
        for (uint64_t v : {from.raw(), to.raw()})
            for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
        Rid rid = put(RecordKind::Edge, {}, valid_at, invalid_at, body);
        auto rec = db().records->read(rid);
        EXPECT_TRUE(rec && *rec);
        EXPECT_TRUE(db().read_view->insert_edge((*rec)->header, body));
        return rid;
    }

    // Every committed log transaction of the database, oldest first.
    std::vector<wal::ReplayedTx> wal_txs() {
        std::vector<std::filesystem::path> segments;
        for (const auto& e : std::filesystem::directory_iterator(db().layout.wal))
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

    // A stored body whose property prefix declares more bytes than follow it.
    static Bytes malformed_body() { return {0xFE, 0xED, 0xBE, 0xEF, 0xFF, 0, 0, 0, 1}; }

    orvanel::testing::TempDir dir_;
    std::shared_ptr<Database> db_;
};

inline TypedProperty prop(std::string key, TypedValue value) { return {std::move(key), std::move(value)}; }

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace orvanel::engine::testing
