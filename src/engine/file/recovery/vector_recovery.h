// The vector index's part of the open: its build, compaction task, restore or deferral, and the
// completeness check that decides whether a background rebuild is pending.
#pragma once

#include <cstdint>

#include "engine/file/database.h"
#include "engine/file/settings.h"

namespace orvanel::rt {
class Runtime;
}

namespace orvanel::engine {

// What the restore decided; the rest of the open reads hnsw_foreground (the boot scan refills
// the graph) and the completeness check reads the others.
struct VectorRestore {
    bool fast = false;      // restored with at least one node
    bool restored = false;  // restored, possibly with 0 nodes (the node log is attached)
    bool degraded = false;  // restored, and the restore found the log or manifest short
    bool foreground = false;
    bool deferred = false;
};

// Builds db.ann (codec from the settings), starts its compaction task on `runtime` when there
// is one and an interval is set, then restores it from its node log or decides who refills it.
// A restored graph gets the live vector blobs that its log lacked inserted again. Never fails.
VectorRestore open_vector_index(Database& db, const EngineSettings& settings, const env::Environment& env,
                                rt::Runtime* runtime);

// The record index's current header of a live record, for the graph to ask under its lock.
hnsw::LiveHeader live_record_header(const Database& db);

// Replays db.ann's manifest and node log, keeping the nodes whose record is live in the record
// index, with the record's header: the restore of the open and of the deferred rebuild.
hnsw::PersistenceOutcome restore_vector_nodes(Database& db);

// Whether a restored graph of `nodes` falls short of the live vector blobs by more than the
// slack, max(256, live/8): below it the missing vectors are inserted one by one, above it the
// graph is refilled from the records.
bool vector_index_short(uint64_t live_vectorblobs, uint64_t nodes);

// Inserts the live vector blobs that a restored graph does not hold: their node-log appends
// were lost (a kill before the pages reached the disk). Only the missing records are read, and
// each goes in only while its record is still live. The number inserted.
uint64_t insert_missing_vectors(Database& db);

// Once a refill from the vector-blob records has ended: the node log attached after an earlier
// one that no replay could use is the index's own, and is rewritten as about one record per node
// (a refill appends every vector after whatever the bucket held).
void settle_refilled_node_log(Database& db);

// After the counters are final: a restored graph holding far fewer nodes than there are live
// vector blobs is flagged; sets deferred.hnsw_rebuild_pending.
void settle_vector_index(Database& db, const VectorRestore& restore);

}  // namespace orvanel::engine
