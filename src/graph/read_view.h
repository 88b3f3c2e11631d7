// The per-database graph read-view, from which traversals answer without reading edge records. It
// holds no state or lock of its own: it owns its two rooms and forwards each call to the one that
// does the work. The adjacency (adjacency.h) is what walks read; the placement (placement.h) turns
// Edge records into its edges and calls the adjacency only downwards. Each room states its locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/adjacency.h"
#include "graph/placement.h"

namespace orvanel::graph {

class ReadView {
public:
    // A delta of `delta_capacity` edges (0 counts as 1) asks for a fold; it is never trimmed.
    // With a folder, frozen snapshots are written to and mapped from out-adjacency.bin and
    // in-adjacency.bin in it (the folder is created by the first freeze that writes).
    ReadView(uint64_t delta_capacity, std::optional<fs::Path> folder, std::string db = {})
        : adjacency_(delta_capacity, std::move(folder), db), placement_(adjacency_, db) {}
    ReadView(const ReadView&) = delete;
    ReadView& operator=(const ReadView&) = delete;

    // The placement: node UUIDs, Edge records, the edge log and the endpoint log (see placement.h).
    void insert_node_uuid(std::string_view uuid, Rid rid) { placement_.insert_node_uuid(uuid, rid); }
    void restore_node_uuid(std::string_view uuid, Rid rid) { placement_.restore_node_uuid(uuid, rid); }
    void release_node_uuid(std::string_view uuid, Rid rid) { placement_.release_node_uuid(uuid, rid); }
    NodeIds::IdLocks lock_for(std::span<const PlannedWrite> writes) { return placement_.lock_for(writes); }
    Status write_ahead(std::span<const PlannedWrite> writes, NodeIds::Ahead& ahead) {
        return placement_.write_ahead(writes, ahead);
    }
    void undo_ahead(const NodeIds::Ahead& ahead) { placement_.undo_ahead(ahead); }
    void load_claim(std::string_view uuid, Rid node) { placement_.load_claim(uuid, node); }
    void load_pin(Rid edge, Rid source, Rid target, int64_t version) {
        placement_.load_pin(edge, source, target, version);
    }
    void load_unpin(Rid edge) { placement_.load_unpin(edge); }
    uint64_t endpoint_entries_kept() const { return placement_.endpoint_entries_kept(); }
    void attach_endpoint_log(std::shared_ptr<EndpointSink> sink) { placement_.attach_endpoint_log(std::move(sink)); }
    Result<bool> rewrite_endpoint_log(const std::function<bool(Rid)>& live,
                                      const std::function<bool(std::string_view)>& carried, bool force = false) {
        return placement_.rewrite_endpoint_log(live, carried, force);
    }
    template <class Pairs>
    void insert_node_uuids(const Pairs& pairs) {
        placement_.insert_node_uuids(pairs);
    }
    uint64_t node_uuid_count() const { return placement_.node_uuid_count(); }
    bool insert_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
        return placement_.insert_edge(header, payload);
    }
    uint64_t insert_edges(std::span<const EdgeInput> records) { return placement_.insert_edges(records); }
    bool restore_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
        return placement_.restore_edge(header, payload);
    }
    bool restore_logged_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
        return placement_.restore_logged_edge(header, payload);
    }
    void rewrite_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
        placement_.rewrite_edge(header, payload);
    }
    void restore_waiting_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
        placement_.restore_waiting_edge(header, payload);
    }
    void load_recovered_edges(std::vector<RecoveredEdge> edges) { placement_.load_recovered_edges(std::move(edges)); }
    uint64_t edge_count() const { return placement_.edge_count(); }
    void remove_edge(Rid edge) { placement_.remove_edge(edge); }
    void retime_edge(Rid edge, int64_t valid_at, int64_t invalid_at) {
        placement_.retime_edge(edge, valid_at, invalid_at);
    }
    void attach_edge_log(std::shared_ptr<EdgeLogSink> sink) { placement_.attach_edge_log(std::move(sink)); }
    bool set_edge_adj_lsn(uint64_t position) { return placement_.set_edge_adj_lsn(position); }
    Result<bool> flush_edge_adj_manifest() { return placement_.flush_edge_adj_manifest(); }
    Result<bool> group_commit_edge_log(bool now = false) { return placement_.group_commit_edge_log(now); }

    // The adjacency: edge types, deltas, snapshots, folds and walks (see adjacency.h).
    bool restore_edge_type(std::string_view name, uint32_t id) { return adjacency_.restore_edge_type(name, id); }
    uint64_t out_delta_entries() const { return adjacency_.out_delta_entries(); }
    uint64_t in_delta_entries() const { return adjacency_.in_delta_entries(); }
    Status freeze_deltas() { return adjacency_.freeze_deltas(); }
    void set_fold_hook(std::function<void()> hook) { adjacency_.set_fold_hook(std::move(hook)); }
    Status fold_at_capacity() { return adjacency_.fold_at_capacity(); }
    std::vector<Rid> neighbours(Rid start, std::span<const std::string> names, int64_t as_of, uint64_t limit,
                                const NodeVisibility* nodes = nullptr) const {
        return adjacency_.neighbours(start, names, as_of, limit, nodes);
    }
    WalkResult walk(Rid start, std::span<const std::string> names, Direction direction, int64_t as_of,
                    uint32_t min_hops, uint32_t max_hops, uint64_t limit, const NodeVisibility* nodes = nullptr) const {
        return adjacency_.walk(start, names, direction, as_of, min_hops, max_hops, limit, nodes);
    }

    // The rooms, to be looked into: what only tests and probes read is asked of them directly.
    const Adjacency& adjacency() const { return adjacency_; }
    const Placement& placement() const { return placement_; }

private:
    Adjacency adjacency_;
    Placement placement_;  // after adjacency_: it holds a reference to it
};

}  // namespace orvanel::graph
