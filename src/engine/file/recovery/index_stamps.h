// The manifests and snapshots that vouch for an index rebuilt from the records, stamped with a
// WAL position that the rebuild covers: written by the open's self-heal and by the deferred
// structural repair, each of which logs the outcomes in its own words.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "engine/file/database.h"

namespace orvanel::engine {

// The node-UUID manifest with the UUID map's size as its entry count. Needs the persistence.
Status stamp_rid_uuid(const Database& db, uint64_t position);

// The edge-adjacency manifest with the read-view's edge count; false when no log is attached.
Result<bool> stamp_edge_adj(const Database& db, uint64_t position);

struct PropertyStamp {
    uint64_t entry_count = 0;  // keys of the map
    Status manifest;
    Status snapshot;  // written whatever the manifest's fate (left ok when not asked for)
};
// The property manifest (position raised, never lowered) and then, with `snapshot`, the snapshot
// of the map at the log's current length. Needs the persistence.
PropertyStamp stamp_property_index(const Database& db, uint64_t position, bool snapshot = true);

// count_store.snapshot with the counters as they stand and schema 1.
Status stamp_count_store(const Database& db, uint64_t position);

}  // namespace orvanel::engine
