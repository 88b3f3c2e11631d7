// open_database: one database folder under the data folder becomes an open Database: name
// check, folders, manifest.toml, record store, episode store, read-view, counters and the
// secondary indexes, each trusted, rebuilt during the open or left for a background repair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "engine/file/database.h"
#include "engine/file/engine_options.h"

namespace orvanel::rt {
class Runtime;
}

namespace orvanel::engine {

// Capacity of the node-state roll-up of every database.
inline constexpr uint64_t kNodeStateCapacity = 1'000'000;

struct OpenContext {
    // Where the switches and limits are read (the process environment when null).
    const env::Environment* env = nullptr;
    // The runtime on which the database's periodic and deferred work starts: the vector index's
    // compaction task and the record store's dirty-page checkpoint trigger. Without one neither
    // ever starts.
    rt::Runtime* runtime = nullptr;
};

// What one open takes; the defaults are the engine's (EngineOptions).
struct DatabaseOpenOptions {
    fs::Path data_dir;  // the database's folder is data_dir/name
    std::string name;
    std::string node_id = kDefaultNodeId;  // written into the manifest.toml of a new database
    uint16_t vector_dims = kDefaultVectorDims;
    uint64_t page_cache_bytes = kDefaultPageCacheBytes;
    uint64_t read_view_delta_capacity = kDefaultReadViewDeltaCapacity;  // 0 counts as 1
    OpenContext context;
};

// The open of the database `name` under the engine's options.
DatabaseOpenOptions database_open_options(const EngineOptions& engine, std::string_view name,
                                          const OpenContext& context = {});

// Opens or creates the database `name` under `data_dir`. Fails only for a bad name (Codec),
// a folder that cannot be created (Io), an unreadable or malformed manifest.toml (Io, or Codec
// "manifest decode: ..."), a manifest that cannot be written, the record store's open and the
// episode journal's open; every index problem is logged and costs a rebuild instead. Neither
// registers the database nor starts its threads.
Result<std::shared_ptr<Database>> open_database(const DatabaseOpenOptions& options);

}  // namespace orvanel::engine
