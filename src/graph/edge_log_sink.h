// The placement's one need of the edge-adjacency log: somewhere to append each inserted edge and
// to record the manifest. The engine adapts the database's edge-adjacency persistence to it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"
#include "core/ids.h"

namespace orvanel::graph {

inline constexpr uint8_t kEdgeLogInsert = 0;
// The edge left the view: deleted from it, or its body now names no endpoints.
inline constexpr uint8_t kEdgeLogDelete = 1;
// The edge waits for a node its body names by UUID (source and target are 0).
inline constexpr uint8_t kEdgeLogPending = 2;

struct EdgeLogRecord {
    uint8_t op = kEdgeLogInsert;
    Rid source;
    Rid target;
    Rid edge;
    uint32_t type_id = 0;
};

// Called with no read-view lock held but the placement's placing mutex while an edge is placed;
// implementations bring their own locking and never call into the view.
class EdgeLogSink {
public:
    virtual ~EdgeLogSink() = default;
    // Appends one record; the log's new end position.
    virtual Result<uint64_t> append(const EdgeLogRecord& record) = 0;
    // Appends the records in order; the log's new end position after the last one.
    virtual Result<uint64_t> append_batch(std::span<const EdgeLogRecord> records) = 0;
    // The position the next manifest records.
    virtual void set_lsn(uint64_t position) = 0;
    virtual Status write_manifest(uint64_t edge_count) = 0;
    // The manifest while writers run, once enough appends wait for one (with `now`, whatever
    // waits): `edge_count` is read where the position is taken. True when it wrote.
    virtual Result<bool> group_commit(const std::function<uint64_t()>& edge_count, bool now) = 0;
};

}  // namespace orvanel::graph
