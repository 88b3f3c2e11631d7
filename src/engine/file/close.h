// Close and index flush: each database's index manifests and snapshots, its record-index
// snapshot and its count snapshot written so that the next start trusts them and skips the
// rebuilds. Nothing here releases a database: it stays registered, open and usable.
#pragma once

#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "engine/file/database.h"
#include "engine/file/registry.h"

namespace orvanel::engine {

// A file that a close could not write, with the error it met.
struct UnwrittenFile {
    fs::Path file;
    EngineError error;
};

// Writes, in order: the node-UUID manifest, the edge-adjacency manifest, the property index's
// manifest and snapshot, the record-index checkpoint, the vector node log (rewritten when it
// has grown past one record per node) and manifest, and the count snapshot. A failure of an
// index file is logged (WARN with `db`, `file` and `error`), added to `unwritten` when given,
// and the next step runs; only the checkpoint's page flush error is returned, at once, before
// the count snapshot. A dropped database is left alone (success).
Status close_database(const Database& db, std::vector<UnwrittenFile>* unwritten = nullptr);

// The same steps, the node log rewritten only past the live bound (or after a failed append);
// the node-UUID, edge-adjacency and checkpoint errors are returned at once, while the property
// and count failures are logged and the next step runs.
Status flush_indexes(const Database& db);

// Writes count_store.snapshot with the counters and the WAL high-water read together.
Status snapshot_count_store(const Database& db);

// close_database on every registered database, each while its entry is held; stops at the
// first failure, leaving the rest unclosed. A name dropped meanwhile is skipped.
Status close_all_databases(const DatabaseRegistry& registry);

// flush_indexes on every registered database; each failure is logged and the next goes on.
// Always succeeds.
Status flush_all_indexes(const DatabaseRegistry& registry);

// The graceful stop's one pass over every registered database: the shared transaction a
// database holds open is dropped (WARN "graceful shutdown: open transaction dropped; its writes
// were never committed" with `db` and `writes`, the creates, updates and deletes it held), then
// close_database runs, going on past every failure to the next database. Returns the files that
// were not written, each once (each logged as it failed). A file is named by what failed: a log
// bucket whose pages could not reach the disk is named itself, not the manifests it held back.
std::vector<UnwrittenFile> close_for_stop(const DatabaseRegistry& registry);

// The engine's end for every registered database, after its last close: the vector compaction
// task stopped and the database marked closed for good (DropState), as a drop does, so that a
// background job still holding it writes nothing more into a folder that may be removed or opened
// again by then. A stop may be repeated; only the end is final.
void end_all_databases(const DatabaseRegistry& registry);

}  // namespace orvanel::engine
