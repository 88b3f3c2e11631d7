// The two logs that grow with every write and are rewritten past a bound: the endpoint log and
// the vector index's node log. The writes, the open and close all keep them bounded.
#pragma once

#include <string_view>

#include "engine/file/database.h"
#include "hnsw/ann_index.h"

namespace orvanel::engine {

// What a failed node-log compaction logs (WARN, with `db` and `error`).
inline constexpr std::string_view kNodeLogCompactionFailed =
    "could not compact the HNSW node log; it is replayed as it stands";

// Rewrites the endpoint log with what is live once it has grown past its bound (or at once with
// `force`): true once rewritten, false when it was not due, a sync was running or the database
// is being dropped. On failure the log stays as it was.
Result<bool> rewrite_endpoint_log(Database& db, bool force);
// As rewrite_endpoint_log, for the writes: a failure is logged, and the next write finds the log
// still past its bound.
void keep_endpoint_log_bounded(Database& db, bool force = false);

// Rewrites the vector index's node log as one record per node when it passes `bound` (or lost
// an append); a failure is logged and the old log stays. The caller keeps a drop out
// (run_unless_dropped).
void compact_vector_node_log(const Database& db, const hnsw::NodeLogBound& bound);
void compact_vector_node_log(hnsw::AnnIndex& ann, std::string_view db, const hnsw::NodeLogBound& bound);

// The check after each vector that goes into the index (writes, the open's inserts of what the
// node log lacks, the boot scan, the refill): an insert appends a copy of every neighbour it
// relinks, about twenty records, so a long run of inserts (a bulk call, a refill) must not wait
// for its end, which a kill may never let come. The caller keeps a drop out.
void keep_vector_node_log_bounded(hnsw::AnnIndex& ann, std::string_view db);

}  // namespace orvanel::engine
