// open_database: one database folder under the data folder becomes an open Database: name
// check, folders, manifest.toml, record store, episode store, read-view, counters and the
// secondary indexes, each trusted, rebuilt during the open or left for a background repair.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "engine/file/database.h"

namespace orvanel::rt {
class Runtime;
}

namespace orvanel::engine {

// The read-view's folder inside the indexes folder.
inline constexpr std::string_view kReadViewFolder = "read-view";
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

// Opens or creates the database `name` under `data_dir`. Fails only for a bad name (Codec),
// a folder that cannot be created (Io), an unreadable or malformed manifest.toml (Io, or Codec
// "manifest decode: ..."), a manifest that cannot be written, the record store's open and the
// episode journal's open; every index problem is logged and costs a rebuild instead. Neither
// registers the database nor starts its threads.
Result<std::shared_ptr<Database>> open_database(const fs::Path& data_dir, std::string_view name,
                                                std::string_view node_id, uint16_t vector_dims,
                                                uint64_t page_cache_bytes, uint64_t read_view_delta_capacity,
                                                const OpenContext& context = {});

}  // namespace orvanel::engine
