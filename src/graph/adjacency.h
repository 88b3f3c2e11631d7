// The read-view's adjacency: what walks read. Dense node ids, edge types, per direction a frozen
// snapshot plus an edge delta, and the edge changes (deletes, retimes, moves) that walks apply
// over both; the walks themselves, freezes and capacity folds. It knows edges by their record-id
// endpoints only; how an Edge record gets those is the placement's job (placement.h), which calls
// down into this room and is never called from it.
//
// Lock order: the freeze mutex, then `nodes`, then the snapshots (out, in), then the deltas
// (out, in), then the edge changes. The type table and the fold hook's mutex are taken alone.
// Edge inserts and placings take one lock at a time; a fold hook is called with none held.
// `make check-locks` holds the code to this, but for out before in, which it cannot tell apart.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/direction.h"
#include "core/file.h"
#include "core/record.h"
#include "core/thread_annotations.h"
#include "graph/dense_node_table.h"
#include "graph/direction.h"
#include "graph/edge_changes.h"
#include "graph/edge_types.h"
#include "graph/node_visibility.h"

namespace orvanel::graph {

inline constexpr std::string_view kGraphLogTarget = "orvanel_grpc::real_engine::graph";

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

// One edge entering the deltas: its record's header and where it lies.
struct PlacedEdge {
    const RecordHeader* header;
    EdgePlacement at;
};

class Adjacency {
public:
    // A delta of `delta_capacity` edges (0 counts as 1) asks for a fold; it is never trimmed.
    // With a folder, frozen snapshots are written to and mapped from out-adjacency.bin and
    // in-adjacency.bin in it (the folder is created by the first freeze that writes).
    Adjacency(uint64_t delta_capacity, std::optional<fs::Path> folder, std::string db = {});
    Adjacency(const Adjacency&) = delete;
    Adjacency& operator=(const Adjacency&) = delete;

    // Edge types: the first new name gets 1, ids only grow, 0 is never handed out.
    uint32_t intern_edge_type(std::string_view name) EXCLUDES(types_mu_);
    // The ids of `names` in order, new names interned, under one lock.
    std::vector<uint32_t> intern_edge_types(std::span<const std::string_view> names) EXCLUDES(types_mu_);
    // Ids of the known names, in the given order (repeats kept, unknown names left out).
    std::vector<uint32_t> type_ids(std::span<const std::string> names) const EXCLUDES(types_mu_);
    // Gives `name` the id that an earlier process gave it; new names then get ids above it. Ids
    // are restored in ascending order before any other name: false, changing nothing, for 0, for
    // a known name, or for an id not above every id handed out so far.
    bool restore_edge_type(std::string_view name, uint32_t id) EXCLUDES(types_mu_);

    // Appends the edge to both deltas (no fold request: see request_fold_if_full).
    void add_edge(const RecordHeader& header, const EdgePlacement& at) EXCLUDES(out_.delta_mu, in_.delta_mu);
    // The batch form, each delta locked once.
    void add_edges(std::span<const PlacedEdge> edges);
    // The edge is placed at `now` with the header's times, where the view held it at `held`
    // (absent: nowhere, or it has moved before). Adds entries where the view holds none yet.
    void place_edge(const RecordHeader& header, const EdgePlacement& now, std::optional<EdgePlacement> held);
    // The edge's body names no endpoints now: none of its entries is walked until it is placed
    // again. False when the view never held it.
    bool unplace_edge(Rid edge, std::optional<EdgePlacement> held);
    // An Edge record deleted, or its times rewritten (a time tombstone): traversals honour it at
    // once, in the delta and in the frozen snapshot alike. An id the view does not hold changes
    // nothing that a traversal sees.
    void remove_edge(Rid edge);
    void retime_edge(Rid edge, int64_t valid_at, int64_t invalid_at);
    // Fills the deltas with the live edges replayed at open; when a delta reaches its capacity
    // the edges are folded into the snapshots at once.
    void load_recovered_edges(const std::vector<RecoveredEdge>& edges);

    uint64_t delta_capacity() const { return capacity_; }
    uint64_t out_delta_entries() const { return out_.delta_entries.load(std::memory_order_relaxed); }
    uint64_t in_delta_entries() const { return in_.delta_entries.load(std::memory_order_relaxed); }

    // Folds both deltas into the snapshots: the out direction, then the in direction when that
    // succeeded. Two freezes of one view never run at once.
    Status freeze_deltas() EXCLUDES(freeze_mu_, nodes_mu_);

    // Capacity folds. When a delta reaches its capacity the view raises a fold request and calls
    // the hook once (on the inserting thread, with no view lock held): the hook should schedule
    // fold_at_capacity() on another thread. The delta keeps growing until the fold runs.
    void set_fold_hook(std::function<void()> hook);  // called at once when a request is pending
    bool fold_requested() const { return fold_requested_.load(std::memory_order_acquire); }
    // Called after edges entered the deltas.
    void request_fold_if_full() EXCLUDES(freeze_mu_, nodes_mu_, out_.csr_mu, in_.csr_mu, out_.delta_mu, in_.delta_mu,
                                         changes_mu_, types_mu_, hook_mu_);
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

    uint32_t intern_locked(std::string_view name) REQUIRES(types_mu_);
    void append_type_ids(std::span<const std::string> names, std::vector<uint32_t>& ids) const EXCLUDES(types_mu_);
    void append_delta(DirectionState& dir, DeltaKey key, const DeltaEdge& edge) EXCLUDES(dir.delta_mu);
    // Folds the direction's delta into a new snapshot (written and mapped when the snapshot has a
    // path). On failure the snapshot is unchanged and the delta holds what it would hold had the
    // freeze not started.
    Status freeze_direction(DirectionState& dir) REQUIRES(nodes_mu_) EXCLUDES(dir.csr_mu, dir.delta_mu);
    void log_fold_failure(const EngineError& error);
    DirectionState& direction(Direction d) { return d == Direction::Outgoing ? out_ : in_; }
    const DirectionState& direction(Direction d) const { return d == Direction::Outgoing ? out_ : in_; }
    // The runs and the walk's rids table are read from the snapshot and the node table.
    void walk_csr_step(WalkState& w, const WalkRuns& runs, bool out, uint32_t dense, uint32_t hop) const
        REQUIRES_SHARED(nodes_mu_);
    // `out`: `delta` is the out direction's.
    void walk_delta_step(WalkState& w, const EdgeDelta& delta, bool out, Rid node, uint32_t hop) const
        REQUIRES_SHARED(nodes_mu_);

    const uint64_t capacity_;
    const std::string db_;

    // Two freezes of one view never run at once.
    Mutex freeze_mu_ ACQUIRED_BEFORE(nodes_mu_);

    mutable SharedMutex nodes_mu_ ACQUIRED_BEFORE(out_.csr_mu, in_.csr_mu);
    DenseNodeTable nodes_ GUARDED_BY(nodes_mu_);

    mutable SharedMutex types_mu_;
    absl::flat_hash_map<std::string, uint32_t> types_ GUARDED_BY(types_mu_);
    uint32_t next_type_id_ GUARDED_BY(types_mu_) = 0;

    DirectionState out_;
    DirectionState in_;

    mutable SharedMutex changes_mu_ ACQUIRED_AFTER(out_.delta_mu, in_.delta_mu);
    EdgeChanges changes_ GUARDED_BY(changes_mu_);
    // Set once the table holds a change: until then walks neither lock nor read it.
    std::atomic<bool> any_changes_{false};

    Mutex hook_mu_;
    std::function<void()> fold_hook_ GUARDED_BY(hook_mu_);
    std::atomic<bool> fold_requested_{false};
    std::atomic<uint64_t> fold_trigger_;
};

}  // namespace orvanel::graph
