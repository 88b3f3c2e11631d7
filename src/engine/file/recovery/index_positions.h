// The index files that record a WAL position, checked against the log's end before any index
// trusts one: a position past the end is log that was synced and is gone.
#pragma once

#include "core/error.h"
#include "engine/file/database.h"
#include "engine/file/recovery/index_tail.h"

namespace orvanel::engine {

// Fails with store::log_lost_before's error, naming the first of rid_uuid.manifest,
// edge_adj.manifest, property_idx.manifest and count_store.snapshot whose position lies past
// the log's end. Run before the record store opens, whose replay may cut a torn tail (the
// store checks its own snapshot). A file that cannot be read is left to its index's open,
// which rebuilds; a log that cannot be measured checks nothing (its indexes are all taken as
// level).
Status check_index_positions(const Database& db, const IndexManifests& manifests);

}  // namespace orvanel::engine
