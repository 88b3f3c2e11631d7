// The property index's part of the open: its map from the manifest, snapshot and log when they
// vouch for it, whole or up to an unclean stop's durable point, or a stale baseline meanwhile.
#pragma once

#include "engine/file/database.h"
#include "engine/file/recovery/index_tail.h"
#include "engine/file/recovery/recovery_input.h"

namespace orvanel::engine {

// Creates db.property_persistence and installs the property map from its files: whole when
// `manifest` matches the WAL's high-water; up to it, with the records written after it indexed
// again and the manifest stamped at the high-water, when it is behind. A stale manifest's files
// still serve as a baseline until the rebuild. Logs the outcome in one line. False when the index
// is to be rebuilt from the records (its log then starts anew from offset 0).
bool recover_properties(Database& db, const RecoveryInput& in,
                        const index::ManifestOnDisk<index::PropertyIndexManifest>& manifest, IndexTail& wal_tail);

}  // namespace orvanel::engine
