// The deferred vector-index rebuild: after the open left the vector index for later, recover it
// from its manifest and node log and, only when those fall short, refill it from the vector
// blob records, pausing now and then so that foreground work keeps the processor.
#pragma once

#include <cstdint>

#include "engine/file/database.h"
#include "engine/file/settings.h"

namespace orvanel::engine {

struct HnswRebuildOutcome {
    bool recovered = false;  // the node log restored a complete index; no walk
    uint64_t seen = 0;       // vector blobs visited by the walk
    uint64_t inserted = 0;   // handed to the indexing step
    uint64_t skipped = 0;    // already in the graph
    bool stopped = false;    // the database was dropped mid-way
};

// The thread body (one pass). Writes only while the database is not dropped, and ends early
// once it is.
HnswRebuildOutcome hnsw_rebuild_job(Database& db, const EngineSettings& settings);

}  // namespace orvanel::engine
