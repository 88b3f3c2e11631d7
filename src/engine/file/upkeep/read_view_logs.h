// The read-view's logs: its edge log backed by the database's edge-adjacency persistence, and its
// endpoint log.
#pragma once

#include <memory>
#include <optional>

#include "core/thread_annotations.h"
#include "graph/edge_log_sink.h"
#include "graph/endpoint_sink.h"
#include "index/edge_adj_index.h"
#include "index/endpoint_log.h"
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
    // At the live position, once the persistence's group commit is due or `now`.
    Result<bool> group_commit(const std::function<uint64_t()>& edge_count, bool now) override;

    const std::shared_ptr<index::EdgeAdjPersistence>& persistence() const { return persistence_; }

private:
    std::shared_ptr<index::EdgeAdjPersistence> persistence_;
    index::WalPositionSource live_;
    Mutex mu_;
    std::optional<uint64_t> pinned_ GUARDED_BY(mu_);
};

class EndpointLogSink final : public graph::EndpointSink {
public:
    explicit EndpointLogSink(std::shared_ptr<index::EndpointLog> log) : log_(std::move(log)) {}
    Status claim(std::string_view uuid, Rid node) override;
    Status pin(Rid edge, Rid source, Rid target, int64_t version) override;
    Status unpin(Rid edge) override;
    Status sync() override;
    bool past_bound() const override;
    Result<bool> rewrite(const graph::LiveEndpoints& live) override;

private:
    std::shared_ptr<index::EndpointLog> log_;
};

}  // namespace orvanel::engine
