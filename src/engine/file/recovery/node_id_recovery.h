// The node-UUID log's part of the open: the read-view's node ids from the log when its manifest
// vouches for it, whole or up to an unclean stop's durable point.
#pragma once

#include "engine/file/database.h"
#include "engine/file/recovery/index_tail.h"
#include "engine/file/recovery/recovery_input.h"

namespace orvanel::engine {

// Creates db.rid_uuid_persistence and fills the read-view's node ids from its log: whole when
// `manifest` matches the WAL's high-water; up to it, with the Node records written after it
// read again and the manifest stamped at the high-water, when it is behind. Logs the outcome in
// one line. False when the ids are to be rebuilt from the records (the log refused, or no
// persistence).
bool recover_node_ids(Database& db, const RecoveryInput& in, const index::ManifestOnDisk<index::LogManifest>& manifest,
                      IndexTail& wal_tail);

}  // namespace orvanel::engine
