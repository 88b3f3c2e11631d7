// The adjacency file of one direction: a store for the running process's frozen entries, written
// by every freeze and mapped right after; never read back at open.
//   header (32 bytes): "OVADJC02" | u32 version 2 | u32 run count | u64 total entries | u64 0
//   per run, ascending type id: zeros to a 16-byte boundary | entries (run layout) | u32 episode
//   ids
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "graph/csr.h"

namespace orvanel::graph {

inline constexpr uint8_t kAdjacencyMagic[8] = {'O', 'V', 'A', 'D', 'J', 'C', '0', '2'};
inline constexpr uint32_t kAdjacencyVersion = 2;
inline constexpr uint64_t kAdjacencyHeaderSize = 32;

// out-adjacency.bin is written as out-adjacency.tmp and renamed over.
fs::Path adjacency_tmp_path(const fs::Path& path);

std::vector<uint8_t> encode_adjacency_header(uint32_t run_count, uint64_t total_entries);

// Encodes one entry into `out` (run.layout.stride() bytes). The run was packed to hold every one
// of its entries; a mismatch is reported with the Codec texts of the encoder.
Status encode_adj_entry(const TypeRun& run, const FrozenEdge& edge, uint32_t episode_index, uint8_t* out);

// Sequential buffered writer of a new file (truncated when it exists); not synced: the file lives
// only as long as the process.
class AdjacencyWriter {
public:
    static constexpr size_t kBufferSize = 64 * 1024;
    static Result<AdjacencyWriter> create(const fs::Path& path);

    uint64_t offset() const { return flushed_ + buffer_.size(); }
    Status write(std::span<const uint8_t> bytes);
    Status pad_to(uint64_t alignment);
    // Room for n (<= kBufferSize) bytes at the end of the buffer, to be filled by the caller.
    Result<uint8_t*> claim(size_t n);
    Status finish();

private:
    Status flush();
    fs::File file_;
    std::vector<uint8_t> buffer_;
    uint64_t flushed_ = 0;
};

}  // namespace orvanel::graph
