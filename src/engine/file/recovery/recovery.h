// The index recovery policy of the open: each secondary index's fast path, the choice between
// rebuilding during the open and deferring, the boot scans and the self-heal stamps.
#pragma once

#include <cstdint>

#include "engine/file/database.h"
#include "engine/file/recovery/recovery_input.h"
#include "engine/file/settings.h"
#include "index/endpoint_log.h"

namespace orvanel::engine {

// Opens the database's endpoint log (indexes/edge_endpoints.log) and reads it back. The records
// cannot give it back, and a database running without it would acknowledge writes whose
// entries never reached disk: a file that cannot be opened or read fails the open with an error
// that names it.
Result<index::EndpointLog::Opened> open_endpoint_log(const Database& db);

// Runs the steps in order on a Database whose store, read-view, counters and property index are
// built and empty: endpoint log, node UUIDs, edge adjacency, counters, property index (the rows of
// the durable-files table in docs/FORMATS.md), then the structural policy with its boot scans
// and self-heal. Fills db.recovery and db.repair_flags. Fails only when the endpoint log holds
// entries for writes that never landed and cannot be rewritten without them (the error names
// the file): a later write would take their record ids.
Status recover_indexes(Database& db, const RecoveryInput& in);

// The structural policy alone: whether failed indexes are rebuilt during this open.
bool rebuild_in_open(const EngineSettings& settings, uint64_t live_records, uint64_t wal_high_water);

}  // namespace orvanel::engine
