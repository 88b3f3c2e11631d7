// The boot scans: the open's rebuild of the node UUIDs, edges and property index (and of the
// vector index when asked) from the live records, in two passes that never fail. Their
// per-record steps also serve the deferred structural repair, which logs its own texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/record.h"
#include "graph/read_view.h"
#include "hnsw/ann_index.h"
#include "index/property_index.h"
#include "index/property_map.h"
#include "index/rid_uuid_index.h"
#include "store/record_store.h"

namespace orvanel::engine {

// Every Node's id enters the read-view's UUID map and, with a persistence,
// the node-UUID log (a failed append is dropped: the map stays complete for this run).
void boot_scan_node_uuids(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                          index::RidUuidIndex* persistence, std::string_view db);

struct RebuildSteps {
    bool edges = false;       // Edge records into the read-view (and its edge log)
    bool properties = false;  // typed properties into the property index (and its log)
    bool vectors = false;     // VectorBlob records into the vector index (and its node log)
    bool any() const { return edges || properties || vectors; }
};

// One pass over the live headers running the chosen steps per record. A record that cannot be
// read is skipped by each step that reads it, with that step's warning.
void boot_scan_rebuild(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                       index::LockedPropertyMap& properties, index::PropertyIndex* property_persistence,
                       hnsw::AnnIndex* ann, const RebuildSteps& steps, std::string_view db);

// The per-record steps. Each reads the record itself; a read error logs `read_warning` (with
// `rid` and `error`, and `kind` for the node step) and the step does nothing.

// A Node's id (its last "id" key, when a string) into the UUID map, as a rebuild finds it, and
// into the log; the number of UUIDs it held (0 or 1).
uint64_t scan_node_uuids_of(const store::WalBackedRecordStore& records, const RecordHeader& h,
                            graph::ReadView& read_view, index::RidUuidIndex* persistence, std::string_view read_warning,
                            std::string_view db);
// An Edge into the read-view (the payload after its property block, or the whole body), placed
// as the running server placed it; true when the read-view added it. With `logged`, the edge log
// may hold it at an older state (ReadView::restore_logged_edge).
bool scan_edge_of(const store::WalBackedRecordStore& records, const RecordHeader& h, graph::ReadView& read_view,
                  std::string_view read_warning, std::string_view db, bool logged = false);
// A VectorBlob's client body through the vector indexing step; with `live` (a walk beside live
// writes) through AnnIndex::refill_vector_blob; then the node log's bound check. False when it
// could not be read or is gone (a body of another length still counts as handed over).
bool scan_vector_of(const store::WalBackedRecordStore& records, const RecordHeader& h, hnsw::AnnIndex& ann,
                    std::string_view read_warning, std::string_view db, const hnsw::LiveHeader& live = {});
// A record's typed properties into the property index, one write-lock hold for the record; a
// failed log append logs `append_warning` (with `rid`, `prop_name`, `error`). The number of
// properties indexed.
uint64_t scan_properties_of(const store::WalBackedRecordStore& records, const RecordHeader& h,
                            index::LockedPropertyMap& properties, index::PropertyIndex* persistence,
                            std::string_view read_warning, std::string_view append_warning, std::string_view db);

}  // namespace orvanel::engine
