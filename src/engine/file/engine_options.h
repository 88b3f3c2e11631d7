// EngineOptions: what start-up hands the file-backed engine, whole, when it builds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/file.h"

namespace orvanel::engine {

struct EngineOptions {
    fs::Path data_dir;                 // one sub-folder per database
    std::string node_id = "node-0";    // written into the manifest.toml of a new database
    std::string default_db = "default";  // every record, graph, vector and episode operation acts on it
    uint64_t page_cache_bytes = 1ull << 30;
    uint64_t read_view_delta_capacity = 1'000'000;  // 0 counts as 1
    uint16_t vector_dims = 64;
    // Carried for the command line; segments rotate at a fixed size and nothing reads it.
    std::optional<uint64_t> wal_segment_bytes;
};

}  // namespace orvanel::engine
