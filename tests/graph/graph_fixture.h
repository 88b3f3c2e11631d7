// Shared helpers of the read-view tests: edge headers, edge bodies and a recording edge log.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/record.h"
#include "graph/edge_log_sink.h"
#include "graph/read_view.h"
#include "support/bytes.h"

namespace orvanel::graph::testing {

// The node ids and the one edge type of the small graphs that the tests build.
inline constexpr uint64_t A = 1, B = 2, C = 3, D = 4;
inline const std::vector<std::string> kKnows = {"knows"};

inline RecordHeader edge_header(uint64_t rid, int64_t valid_at = 0, int64_t invalid_at = kOpenInvalidAt) {
    RecordHeader h;
    h.rid = Rid(rid);
    h.kind = RecordKind::Edge;
    h.valid_at = valid_at;
    h.invalid_at = invalid_at;
    return h;
}

// The fixed-layout body: u16 name length, name, u64 source, u64 target, then `tail`.
inline std::vector<uint8_t> fixed_body(std::string_view type, uint64_t source, uint64_t target,
                                       std::string_view tail = {}) {
    std::vector<uint8_t> out;
    put_u16(out, static_cast<uint16_t>(type.size()));
    out.insert(out.end(), type.begin(), type.end());
    put_u64(out, source);
    put_u64(out, target);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A JSON edge body naming its endpoints by uuid.
inline std::vector<uint8_t> json_body(std::string_view source, std::string_view target,
                                      std::string_view kind = "knows") {
    std::string s = "{\"source\":\"" + std::string(source) + "\",\"target\":\"" + std::string(target) +
                    "\",\"kind\":\"" + std::string(kind) + "\"}";
    return {s.begin(), s.end()};
}

using ::orvanel::testing::bytes_of;

// Inserts an edge of `type` from `source` to `target` with the given times.
inline bool add_edge(ReadView& view, uint64_t edge, std::string_view type, uint64_t source, uint64_t target,
                     int64_t valid_at = 0, int64_t invalid_at = kOpenInvalidAt) {
    return view.insert_edge(edge_header(edge, valid_at, invalid_at), fixed_body(type, source, target));
}

class RecordingSink : public EdgeLogSink {
public:
    Result<uint64_t> append(const EdgeLogRecord& r) override {
        std::lock_guard lock(mu);
        if (fail_appends) return fail(EngineError::io(IoError{28, "No space left on device"}));
        records.push_back(r);
        return records.size() * 37;
    }
    Result<uint64_t> append_batch(std::span<const EdgeLogRecord> rs) override {
        std::lock_guard lock(mu);
        if (fail_appends) return fail(EngineError::io(IoError{28, "No space left on device"}));
        records.insert(records.end(), rs.begin(), rs.end());
        ++batches;
        return records.size() * 37;
    }
    void set_lsn(uint64_t p) override { lsn = p; }
    Status write_manifest(uint64_t count) override {
        manifest_count = count;
        return {};
    }
    Result<bool> group_commit(const std::function<uint64_t()>& count, bool) override {
        manifest_count = count();
        return true;
    }

    std::mutex mu;
    std::vector<EdgeLogRecord> records;
    int batches = 0;
    bool fail_appends = false;
    uint64_t lsn = 0;
    uint64_t manifest_count = 0;
};

}  // namespace orvanel::graph::testing
