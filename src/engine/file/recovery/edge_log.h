// The read-view's edge log backed by the database's edge-adjacency persistence.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "graph/edge_log_sink.h"
#include "index/edge_adj_index.h"
#include "index/fast_path.h"

namespace orvanel::engine {

class EdgeAdjLogSink final : public graph::EdgeLogSink {
public:
    // `live` gives the WAL position of a manifest written while writers run.
    EdgeAdjLogSink(std::shared_ptr<index::EdgeAdjPersistence> persistence, index::WalPositionSource live);

    Result<uint64_t> append(const graph::EdgeLogRecord& record) override;
    Result<uint64_t> append_batch(std::span<const graph::EdgeLogRecord> records) override;
    // Pins the WAL position of the next manifest (the open's self-heal, with no writer running).
    void set_lsn(uint64_t position) override;
    // Records the pinned position when one was set since the last manifest, else the live one.
    Status write_manifest(uint64_t edge_count) override;

    const std::shared_ptr<index::EdgeAdjPersistence>& persistence() const { return persistence_; }

private:
    std::shared_ptr<index::EdgeAdjPersistence> persistence_;
    index::WalPositionSource live_;
    std::mutex mu_;
    std::optional<uint64_t> pinned_;
};

}  // namespace orvanel::engine
