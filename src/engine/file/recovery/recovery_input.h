// What the open hands the index recovery: the settings, the WAL's high-water, the live records'
// tally and the logs and manifests it read before the indexes are filled.
#pragma once

#include <cstdint>

#include "core/env.h"
#include "engine/file/recovery/index_tail.h"
#include "engine/file/recovery/live_tally.h"
#include "engine/file/settings.h"
#include "index/endpoint_log.h"

namespace orvanel::engine {

struct RecoveryInput {
    const EngineSettings& settings;
    const env::Environment& env;
    uint64_t wal_high_water = 0;  // at open; 0 when unreadable
    // The record index's live entries as the open's pass over it found them, counted per kind:
    // nothing writes a record before the open returns, so the counters are set from it when their
    // snapshot cannot be trusted.
    LiveTally live;
    bool hnsw_foreground = false;  // the rebuild scan refills the vector index from the vector blobs
    // The endpoint log as open_endpoint_log read it: loaded before the ids and edges are filled.
    const index::EndpointLog::Opened& endpoints;
    // Each index log's manifest, read once, before the record store opened: the WAL's tail that
    // the logs behind the high-water share starts at the earliest of them, and each goes on to
    // its own index's open.
    const IndexManifests& manifests;
};

}  // namespace orvanel::engine
