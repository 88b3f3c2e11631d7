// The edge log's part of the open: the read-view's edges from the log when its manifest vouches
// for it, whole or up to an unclean stop's durable point.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/file/database.h"
#include "engine/file/recovery/index_tail.h"
#include "engine/file/recovery/recovery_input.h"

namespace orvanel::engine {

// The edges an open behind the edge log's manifest places from their records once the node ids
// are whole: those written after the log's durable point and those that waited there.
struct EdgesBehind {
    bool behind = false;
    uint64_t position = 0;
    std::vector<Rid> again;  // in id order
};

// Creates db.edge_adj_persistence, attaches the read-view's edge log to it, and fills the
// read-view's edges from the log: whole when `manifest` matches the WAL's high-water; up to it
// when it is behind, with `behind` naming what place_edges_behind places again. Logs the outcome
// in one line. False when the edges are to be rebuilt from the records.
bool recover_edge_log(Database& db, const RecoveryInput& in, const index::ManifestOnDisk<index::LogManifest>& manifest,
                      IndexTail& wal_tail, EdgesBehind& behind);

// The second half of an edge-log open behind its manifest, once the node ids are whole: the
// edges of `behind.again` placed from their records (a deleted one stays out, as on every open),
// then the manifest stamped at the high-water, so that the next open trusts the log whole.
void place_edges_behind(Database& db, const RecoveryInput& in, const EdgesBehind& behind);

}  // namespace orvanel::engine
