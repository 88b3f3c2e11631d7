// The per-database graph read-view: node UUIDs, edge types, dense node ids, and per direction a
// frozen snapshot plus an edge delta, from which traversals answer without reading edge records.
//
// Lock order: the placing mutex, then the freeze mutex, then `nodes`, then a snapshot, then a
// delta, then the edge changes. Inserts take one lock at a time (types, out delta, in delta,
// edges, sink mutex) and call the edge log with none held; removals and retimes take the edge
// changes' lock, after the placing mutex while edges wait. The placing mutex orders the moves of
// edges already written (rewrites, edges that wait for a node, and their placing once it comes);
// under it the other locks are taken one at a time as above.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/direction.h"
#include "core/file.h"
#include "core/record.h"
#include "graph/dense_node_table.h"
#include "graph/direction.h"
#include "graph/edge_changes.h"
#include "graph/edge_log_sink.h"
#include "graph/edge_types.h"
#include "graph/node_visibility.h"
#include "graph/pending_edges.h"

namespace orvanel::graph {

inline constexpr std::string_view kGraphLogTarget = "orvanel_grpc::real_engine::graph";

// One Edge record handed to a batch insert: its header and its client body.
struct EdgeInput {
    RecordHeader header;
    std::span<const uint8_t> payload;
};

struct WalkRow {
    std::optional<Rid> edge;  // absent for the start row
    Rid node;
    uint32_t hop = 0;
    friend bool operator==(const WalkRow&, const WalkRow&) = default;
};

struct WalkResult {
    std::vector<WalkRow> rows;
    uint64_t edges_examined = 0;
    uint64_t edges_filtered = 0;
};

class ReadView {
public:
    // A delta of `delta_capacity` edges (0 counts as 1) asks for a fold; it is never trimmed.
    // With a folder, frozen snapshots are written to and mapped from out-adjacency.bin and
    // in-adjacency.bin in it (the folder is created by the first freeze that writes).
    ReadView(uint64_t delta_capacity, std::optional<fs::Path> folder, std::string db = {});
    ReadView(const ReadView&) = delete;
    ReadView& operator=(const ReadView&) = delete;

    // Node UUIDs named by JSON edge bodies. An edge that waited for the UUID is placed.
    void insert_node_uuid(std::string_view uuid, Rid rid);  // an empty UUID does nothing
    // A bulk load of (UUID, rid) pairs as insert_node_uuid would make them, under one lock and
    // with the table grown once.
    template <class Pairs>
    void insert_node_uuids(const Pairs& pairs) {
        {
            std::unique_lock lock(uuids_mu_);
            uuids_.reserve(uuids_.size() + pairs.size());
            for (const auto& [uuid, rid] : pairs) {
                if (!uuid.empty()) uuids_.insert_or_assign(std::string(uuid), rid);
            }
        }
        if (waiting_.load() > 0) place_waiting({});
    }
    std::optional<Rid> resolve_node_uuid(std::string_view uuid) const;
    uint64_t node_uuid_count() const;
    // The type and record-id endpoints an Edge client body names (see parse_edge_body).
    std::optional<EdgeEndpoints> resolve_edge_endpoints(std::span<const uint8_t> payload) const;

    // Edge types: the first new name gets 1, ids only grow, 0 is never handed out.
    uint32_t intern_edge_type(std::string_view name);
    // Ids of the known names, in the given order (repeats kept, unknown names left out).
    std::vector<uint32_t> type_ids(std::span<const std::string> names) const;

    // Inserts an Edge record in both directions and hands it to the edge log. False (and nothing
    // changed) for another kind or a body that names no edge. A JSON body that names a UUID no
    // node has yet waits (logged as such) and is placed once both of its nodes are known.
    bool insert_edge(const RecordHeader& header, std::span<const uint8_t> payload);
    // The batch form: the number of edges that entered the deltas.
    uint64_t insert_edges(std::span<const EdgeInput> records);
    // An Edge record rewritten in place (an update): from now on it is walked where its new body
    // places it and with the header's times, and the edge log records that placement (or that
    // it has none), so that every open agrees.
    void rewrite_edge(const RecordHeader& header, std::span<const uint8_t> payload);
    // The open's hand-over of an edge that the edge log lists as waiting: placed when its nodes
    // are known by now, else waiting again (not logged a second time).
    void restore_waiting_edge(const RecordHeader& header, std::span<const uint8_t> payload);
    uint64_t waiting_edge_count() const;
    // Records the edge in `edges` and appends it to the attached log; a failed append is logged.
    void log_edge_insert(Rid edge, Rid source, Rid target, uint32_t type_id);
    // Fills the deltas with the live edges replayed at open (nothing is logged); when a delta
    // reaches its capacity the edges are folded into the snapshots at once.
    void load_recovered_edges(std::vector<RecoveredEdge> edges);
    uint64_t edge_count() const;

    // An Edge record deleted, or its times rewritten (a time tombstone): traversals honour it at
    // once, in the delta and in the frozen snapshot alike. An id the view does not hold changes
    // nothing that a traversal sees.
    void remove_edge(Rid edge);
    void retime_edge(Rid edge, int64_t valid_at, int64_t invalid_at);

    void attach_edge_log(std::shared_ptr<EdgeLogSink> sink);
    bool set_edge_adj_lsn(uint64_t position);  // false without a log
    Result<bool> flush_edge_adj_manifest();    // false without a log

    uint64_t delta_capacity() const { return capacity_; }
    uint64_t out_delta_entries() const { return out_.delta_entries.load(std::memory_order_relaxed); }
    uint64_t in_delta_entries() const { return in_.delta_entries.load(std::memory_order_relaxed); }

    // Folds both deltas into the snapshots: the out direction, then the in direction when that
    // succeeded. Two freezes of one view never run at once.
    Status freeze_deltas();

    // Capacity folds. When a delta reaches its capacity the view raises a fold request and calls
    // the hook once (on the inserting thread, with no view lock held): the hook should schedule
    // fold_at_capacity() on another thread. The delta keeps growing until the fold runs.
    void set_fold_hook(std::function<void()> hook);  // called at once when a request is pending
    bool fold_requested() const { return fold_requested_.load(std::memory_order_acquire); }
    // Runs the requested fold. A failure keeps every edge in the deltas, is logged, and the next
    // request waits until a delta has doubled.
    Status fold_at_capacity();

    // One-hop out-neighbours visible at as_of: snapshot entries first, then delta edges. With
    // `nodes`, a neighbour it finds not visible at as_of is left out.
    std::vector<Rid> neighbours(Rid start, std::span<const std::string> names, int64_t as_of, uint64_t limit,
                                const NodeVisibility* nodes = nullptr) const;
    // Breadth-first walk reporting each node once, at the least hop it was reached, when that hop
    // lies between min(min_hops, max_hops) and max_hops. Both takes per node its out edges, then
    // its in edges. With `nodes`, a reached node that it finds not visible at as_of is neither
    // reported nor walked through (the start node is always taken).
    WalkResult walk(Rid start, std::span<const std::string> names, Direction direction, int64_t as_of,
                    uint32_t min_hops, uint32_t max_hops, uint64_t limit, const NodeVisibility* nodes = nullptr) const;

    // Inspection.
    std::optional<uint32_t> dense_id(Rid rid) const;
    // The side read: Outgoing, or else the in side.
    std::vector<TypeRun> snapshot_runs(Direction dir) const;  // runs without their entries
    std::vector<FrozenEdge> snapshot_row(Direction dir, uint32_t type_id, Rid node) const;
    EdgeDelta::Groups delta_groups(Direction dir) const;

private:
    struct WalkState;
    struct WalkRuns;

    uint32_t intern_locked(std::string_view name);
    std::optional<EdgeEndpoints> resolve(const EdgeBody& body) const;
    std::optional<EdgePlacement> placement_of(Rid edge) const;
    void log_edge(const EdgeLogRecord& record);
    // Under the placing mutex.
    void place_locked(const RecordHeader& header, const EdgeEndpoints& ends);
    void unplace_locked(Rid edge);
    bool wait_locked(const RecordHeader& header, EdgeBody body, bool log);  // true: placed
    void drop_waiting_locked(Rid edge);
    // Places the waiting edges that name one of `uuids` (all of them when empty) and whose nodes
    // are now known.
    void place_waiting(std::vector<std::string> uuids);
    // A JSON edge whose nodes are not all known: waits, unless they came meanwhile (then placed:
    // true).
    bool wait_for_nodes(const RecordHeader& header, EdgeBody body, bool log);
    void append_type_ids(std::span<const std::string> names, std::vector<uint32_t>& ids) const;
    std::shared_ptr<EdgeLogSink> sink() const;
    void append_delta(DirectionState& dir, DeltaKey key, const DeltaEdge& edge);
    void request_fold_if_full();
    void log_fold_failure(const EngineError& error);
    DirectionState& direction(Direction d) { return d == Direction::Outgoing ? out_ : in_; }
    const DirectionState& direction(Direction d) const { return d == Direction::Outgoing ? out_ : in_; }
    void walk_csr_step(WalkState& w, const WalkRuns& runs, bool out, uint32_t dense, uint32_t hop) const;
    void walk_delta_step(WalkState& w, const DirectionState& dir, Rid node, uint32_t hop) const;

    const uint64_t capacity_;
    const std::string db_;

    mutable std::shared_mutex nodes_mu_;
    DenseNodeTable nodes_;

    mutable std::shared_mutex types_mu_;
    absl::flat_hash_map<std::string, uint32_t> types_;
    uint32_t next_type_id_ = 0;

    DirectionState out_;
    DirectionState in_;

    mutable std::shared_mutex uuids_mu_;
    absl::flat_hash_map<std::string, Rid> uuids_;

    mutable std::mutex sink_mu_;
    std::shared_ptr<EdgeLogSink> sink_;

    mutable std::shared_mutex edges_mu_;
    absl::flat_hash_map<uint64_t, EdgePlacement> edges_;

    mutable std::shared_mutex changes_mu_;
    EdgeChanges changes_;
    // Set once the table holds a change: until then walks neither lock nor read it.
    std::atomic<bool> any_changes_{false};

    std::mutex placing_mu_;
    PendingEdges pending_;  // under placing_mu_
    // The edges that wait, raised before a waiting edge looks for its nodes a last time: a node
    // registered meanwhile sees it and places the edge.
    std::atomic<uint64_t> waiting_{0};

    std::mutex freeze_mu_;
    std::mutex hook_mu_;
    std::function<void()> fold_hook_;
    std::atomic<bool> fold_requested_{false};
    std::atomic<uint64_t> fold_trigger_;
};

}  // namespace orvanel::graph
