// The hook through which inserts persist node copies; the page-bucket log implements it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "hnsw/node.h"

namespace orvanel::hnsw {

// What `hnsw.manifest` holds: where the entry point is and how far the node log goes.
struct HnswManifest {
    uint32_t version = 2;
    uint64_t entry_id = 0;
    uint8_t entry_level = 0;
    uint64_t node_count = 0;
    uint64_t last_wal_lsn = 0;  // the node log's end when written
    std::vector<uint16_t> bucket_ids;
    uint32_t schema_ver = 1;
    friend bool operator==(const HnswManifest&, const HnswManifest&) = default;
};

class HnswNodeLog {
public:
    virtual ~HnswNodeLog() = default;
    // Appends one node record; the log's new end.
    virtual Result<uint64_t> append(const HnswNode& node) = 0;
    virtual Result<HnswManifest> write_manifest(uint64_t entry_id, uint8_t entry_level, uint64_t node_count) = 0;
    // True after more than 4095 appends since the last manifest.
    virtual bool needs_checkpoint() = 0;
    // Reads and clears the flag set when the log was created.
    virtual bool take_dirty() = 0;
};

}  // namespace orvanel::hnsw
