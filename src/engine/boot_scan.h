// The boot scans: the open's rebuild of the node UUIDs, edges, counters and property index
// from the live records, in two passes that never fail.
#pragma once

#include <string_view>

#include "graph/read_view.h"
#include "hnsw/ann_index.h"
#include "index/count_store.h"
#include "index/property_index.h"
#include "index/property_map.h"
#include "index/rid_uuid_index.h"
#include "store/record_store.h"

namespace orvanel::engine {

// Every Node's string "id" properties enter the read-view's UUID map and, with a persistence,
// the node-UUID log (a failed append is dropped: the map stays complete for this run).
void boot_scan_node_uuids(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                          index::RidUuidIndex* persistence, std::string_view db);

struct RebuildSteps {
    bool edges = false;       // Edge records into the read-view (and its edge log)
    bool counts = false;      // one count per live header, by kind; the counters are not reset here
    bool properties = false;  // typed properties into the property index (and its log)
    bool vectors = false;     // VectorBlob records into the vector index (and its node log)
    bool any() const { return edges || counts || properties || vectors; }
};

// One pass over the live headers running the chosen steps per record. A record that cannot be
// read is skipped by each step that reads it, with that step's warning.
void boot_scan_rebuild(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                       index::CountStore& counts, index::LockedPropertyMap& properties,
                       index::PropertyIndex* property_persistence, hnsw::AnnIndex* ann, const RebuildSteps& steps,
                       std::string_view db);

}  // namespace orvanel::engine
