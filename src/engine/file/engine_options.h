// EngineOptions: what start-up hands the file-backed engine, whole, when it builds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/file.h"

namespace orvanel::engine {

// The defaults of a database's open, shared with DatabaseOpenOptions.
inline constexpr const char* kDefaultNodeId = "node-0";
inline constexpr uint64_t kDefaultPageCacheBytes = 1ull << 30;
inline constexpr uint64_t kDefaultReadViewDeltaCapacity = 1'000'000;
inline constexpr uint16_t kDefaultVectorDims = 64;

struct EngineOptions {
    fs::Path data_dir;                     // one sub-folder per database
    std::string node_id = kDefaultNodeId;  // written into the manifest.toml of a new database
    std::string default_db = "default";    // every record, graph, vector and episode operation acts on it
    uint64_t page_cache_bytes = kDefaultPageCacheBytes;
    uint64_t read_view_delta_capacity = kDefaultReadViewDeltaCapacity;  // 0 counts as 1
    uint16_t vector_dims = kDefaultVectorDims;
    // Carried for the command line; segments rotate at a fixed size and nothing reads it.
    std::optional<uint64_t> wal_segment_bytes;
};

}  // namespace orvanel::engine
