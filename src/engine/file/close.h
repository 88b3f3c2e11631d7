// Close and index flush: each database's index manifests and snapshots, its record-index
// snapshot and its count snapshot written so that the next start trusts them and skips the
// rebuilds. Nothing here releases a database: it stays registered, open and usable.
#pragma once

#include "core/error.h"
#include "engine/file/database.h"
#include "engine/file/registry.h"

namespace orvanel::engine {

// Writes, in order: the node-UUID manifest, the edge-adjacency manifest, the property index's
// manifest and snapshot, the record-index checkpoint, the vector node log (rewritten when it
// has grown past one record per node) and manifest, and the count snapshot. A failure of an
// index file is logged and the next step runs; only the checkpoint's page flush error is
// returned, at once, before the count snapshot. A dropped database is left alone (success).
Status close_database(const Database& db);

// The same steps; the node-UUID, edge-adjacency and checkpoint errors are returned at once,
// while the property and count failures are logged and the next step runs.
Status flush_indexes(const Database& db);

// Writes the property index's manifest and then its snapshot (a snapshot failure is logged
// and does not count). False when the database has no property persistence; the manifest's
// error otherwise.
Result<bool> flush_property_index(const Database& db);

// Rewrites the vector index's node log as one record per node when it passes `bound`; a
// failure is logged and the old log stays. The caller keeps a drop out (run_unless_dropped).
void compact_vector_node_log(const Database& db, const hnsw::NodeLogBound& bound);

// Writes count_store.snapshot with the counters and the WAL high-water read together.
Status snapshot_count_store(const Database& db);

// close_database on every registered database, each while its entry is held; stops at the
// first failure, leaving the rest unclosed. A name dropped meanwhile is skipped.
Status close_all_databases(const DatabaseRegistry& registry);

// flush_indexes on every registered database; each failure is logged and the next goes on.
// Always succeeds.
Status flush_all_indexes(const DatabaseRegistry& registry);

}  // namespace orvanel::engine
