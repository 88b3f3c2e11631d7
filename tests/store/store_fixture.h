// Shared helpers of the record store's tests: a store in a temp folder, records, and a
// read-only walk over the log's records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file.h"
#include "store/open.h"
#include "support/temp_dir.h"
#include "wal/reader.h"
#include "wal/segment_name.h"

namespace orvanel::store::testing {

inline std::vector<uint8_t> body(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 7 + i * 13);
    return out;
}

inline RecordHeader header(RecordKind kind, uint64_t rid = 0) {
    RecordHeader h;
    h.rid = Rid(rid);
    h.kind = kind;
    h.valid_at = 1000;
    h.episode_id = 7;
    h.schema_ver = 2;
    return h;
}

// One database folder: its wal and paged-records folders.
struct StoreDir {
    orvanel::testing::TempDir dir;
    fs::Path wal() const { return dir.path() / "wal"; }
    fs::Path paged() const { return dir.path() / "paged-records"; }
    fs::Path snapshot() const { return wal() / "record_index.snapshot"; }

    OpenedRecordStore open(uint64_t cache_bytes = 16 << 20, RecordStoreOptions options = {}) const {
        auto r = open_record_store(wal(), paged(), cache_bytes, std::move(options));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? std::move(*r) : OpenedRecordStore{};
    }
};

// Every complete record of the log in order, with its start position; nothing is cut.
struct LogRecord {
    uint64_t position;
    wal::ReplayedTx tx;
};
inline std::vector<LogRecord> log_records(const fs::Path& folder) {
    std::vector<LogRecord> out;
    auto segments = wal::list_wal_segments(folder);
    EXPECT_TRUE(segments);
    uint64_t base = 0;
    for (const auto& seg : *segments) {
        auto reader = wal::SegmentReader::open(seg.path);
        EXPECT_TRUE(reader);
        for (;;) {
            uint64_t at = reader->offset();
            wal::ReplayedTx tx;
            auto r = wal::read_wal_tx(*reader, tx);
            if (!r || !*r) break;
            out.push_back({base + at, std::move(tx)});
        }
        base += reader->length();
    }
    return out;
}

inline std::vector<uint8_t> read_all(const fs::Path& p) {
    auto r = fs::read_file(p);
    EXPECT_TRUE(r) << p;
    return r ? *r : std::vector<uint8_t>{};
}

inline void write_all(const fs::Path& p, const std::vector<uint8_t>& bytes) {
    auto f = fs::File::open(p, fs::OpenMode::CreateTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all_at(bytes, 0));
}

}  // namespace orvanel::store::testing
