// Adapts the edge-adjacency persistence and the endpoint log to the read-view.
#include "engine/file/upkeep/read_view_logs.h"

#include <vector>

namespace orvanel::engine {
namespace {

index::EdgeAdjOp to_op(uint8_t op) {
    switch (op) {
        case graph::kEdgeLogInsert:
            return index::EdgeAdjOp::Insert;
        case graph::kEdgeLogPending:
            return index::EdgeAdjOp::Pending;
        default:
            // Every op other than insert and pending ends up here, so a new op needs its own case
            // or it is logged as a delete.
            return index::EdgeAdjOp::Delete;
    }
}

index::EdgeAdjRecord to_record(const graph::EdgeLogRecord& r) {
    return {.op = to_op(r.op), .source = r.source, .target = r.target, .edge = r.edge, .type_id = r.type_id};
}

}  // namespace

EdgeAdjLogSink::EdgeAdjLogSink(std::shared_ptr<index::EdgeAdjPersistence> persistence, index::WalPositionSource live)
    : persistence_(std::move(persistence)), live_(std::move(live)) {}

Result<uint64_t> EdgeAdjLogSink::append(const graph::EdgeLogRecord& record) {
    return persistence_->append(to_record(record));
}

Result<uint64_t> EdgeAdjLogSink::append_batch(std::span<const graph::EdgeLogRecord> records) {
    std::vector<index::EdgeAdjRecord> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(to_record(r));
    return persistence_->append_batch(out);
}

// Pins the position for the next write_manifest; a second call before that replaces the first.
void EdgeAdjLogSink::set_lsn(uint64_t position) {
    Lock lock(mu_);
    pinned_ = position;
}

Status EdgeAdjLogSink::write_manifest(uint64_t edge_count) {
    std::optional<uint64_t> pinned;
    {
        Lock lock(mu_);
        // Taking the pin out and clearing it in one step lets one manifest use it, and the lock is
        // let go before the write so that set_lsn need not wait for it.
        pinned = std::exchange(pinned_, std::nullopt);
    }
    auto written = persistence_->write_manifest(edge_count, pinned ? index::at_wal_position(*pinned) : live_);
    if (!written) {
        Lock lock(mu_);
        // A pin set during the failed write is kept: if 100 failed and 200 was set meanwhile, 200
        // stays. With no pin taken, this leaves it empty and the retry uses the live position.
        if (!pinned_) pinned_ = pinned;  // the next attempt records the same position
        return fail(std::move(written).error());
    }
    return {};
}

Result<bool> EdgeAdjLogSink::group_commit(const std::function<uint64_t()>& edge_count, bool now) {
    if (!now && !persistence_->needs_checkpoint()) return false;
    // Uses the live position and leaves a pin from set_lsn untouched for the next write_manifest.
    return persistence_->maybe_group_commit(edge_count, live_, now);
}

Status EndpointLogSink::claim(std::string_view uuid, Rid node) {
    return log_->append(index::EndpointRecord::claim(uuid, node));
}

Status EndpointLogSink::pin(Rid edge, Rid source, Rid target, int64_t version) {
    return log_->append(index::EndpointRecord::pin_at(edge, source, target, version));
}

Status EndpointLogSink::unpin(Rid edge) {
    return log_->append(index::EndpointRecord::unpin(edge));
}

Status EndpointLogSink::sync() {
    // The end is read at the call, so the sync covers what was appended before it, not later
    // appends.
    return log_->sync_through(log_->written_end());
}

bool EndpointLogSink::past_bound() const {
    return log_->past_bound();
}

// Flattens the live state into one list, claims first and then pins. No unpin records are needed,
// as an edge without a live pin is simply left out.
Result<bool> EndpointLogSink::rewrite(const graph::LiveEndpoints& live) {
    std::vector<index::EndpointRecord> records;
    records.reserve(live.claims.size() + live.pins.size());
    for (const auto& [uuid, node] : live.claims) records.push_back(index::EndpointRecord::claim(uuid, node));
    for (const auto& p : live.pins)
        records.push_back(index::EndpointRecord::pin_at(p.edge, p.source, p.target, p.version));
    return log_->rewrite(records);
}

}  // namespace orvanel::engine
