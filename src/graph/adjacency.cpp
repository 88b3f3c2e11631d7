// The adjacency's tables, edges entering and leaving the deltas, freezes and capacity folds.
#include "graph/adjacency.h"

#include <algorithm>

#include "core/data_folder_names.h"
#include "core/log.h"

namespace orvanel::graph {
namespace {
// abseil's string maps look up by its own string_view type.
absl::string_view key(std::string_view s) {
    return absl::string_view(s.data(), s.size());
}

// The neighbour is the edge's far end as seen from the table's key node: the target in the
// outgoing table, the source in the incoming one.
DeltaEdge delta_edge(const RecordHeader& h, Rid neighbour) {
    return DeltaEdge{neighbour, h.rid, h.valid_at, h.invalid_at, h.episode_id, h.schema_ver, h.flags};
}
}  // namespace

// A capacity of 0 is raised to 1: with a trigger of 0 even empty deltas would count as full and
// each fold would request the next.
Adjacency::Adjacency(uint64_t delta_capacity, std::optional<fs::Path> folder, std::string db)
    : capacity_(std::max<uint64_t>(delta_capacity, 1)), db_(std::move(db)), fold_trigger_(capacity_) {
    if (folder) {
        out_.csr.path = *folder / data_folder::kOutAdjacencyFile;
        in_.csr.path = *folder / data_folder::kInAdjacencyFile;
    }
}

// The caller holds types_mu_ exclusively, so the lookup and the insert are one step and a name
// cannot receive two ids. Ids start at 1; 0 is never handed out.
uint32_t Adjacency::intern_locked(std::string_view name) {
    auto it = types_.find(key(name));
    if (it != types_.end()) return it->second;
    uint32_t id = std::max<uint32_t>(next_type_id_, 1);
    next_type_id_ = id == UINT32_MAX ? UINT32_MAX : id + 1;
    types_.emplace(std::string(name), id);
    return id;
}

uint32_t Adjacency::intern_edge_type(std::string_view name) {
    Lock lock(types_mu_);
    return intern_locked(name);
}

// One lock covers the batch. The ids follow the order of the names, and a repeated name gets the
// same id again.
std::vector<uint32_t> Adjacency::intern_edge_types(std::span<const std::string_view> names) {
    std::vector<uint32_t> ids;
    ids.reserve(names.size());
    Lock lock(types_mu_);
    for (std::string_view name : names) ids.push_back(intern_locked(name));
    return ids;
}

// Ids must be restored in ascending order: after id 5 the counter is 6, so a later 4 is refused,
// as are id 0 and a name already present.
bool Adjacency::restore_edge_type(std::string_view name, uint32_t id) {
    Lock lock(types_mu_);
    if (id == 0 || id < next_type_id_ || types_.contains(key(name))) return false;
    types_.emplace(std::string(name), id);
    next_type_id_ = id == UINT32_MAX ? UINT32_MAX : id + 1;
    return true;
}

std::vector<uint32_t> Adjacency::type_ids(std::span<const std::string> names) const {
    std::vector<uint32_t> ids;
    append_type_ids(names, ids);
    return ids;
}

// Names never interned are skipped, so the result can be shorter than `names` and does not line up
// with it by position. Earlier contents of `ids` stay.
void Adjacency::append_type_ids(std::span<const std::string> names, std::vector<uint32_t>& ids) const {
    SharedLock lock(types_mu_);
    for (const std::string& name : names) {
        auto it = types_.find(name);
        if (it != types_.end()) ids.push_back(it->second);
    }
}

void Adjacency::append_delta(DirectionState& dir, DeltaKey key, const DeltaEdge& edge) {
    Lock lock(dir.delta_mu);
    dir.delta.append(key, edge);
    // Mirrors the size in an atomic while the lock still keeps it exact, so it can be read without
    // delta_mu.
    dir.delta_entries.store(dir.delta.entries(), std::memory_order_relaxed);
}

// The directions are locked one after the other, so a reader in between can find the edge outgoing
// but not yet incoming. No fold is requested here; request_fold_if_full is a separate call.
void Adjacency::add_edge(const RecordHeader& header, const EdgePlacement& at) {
    append_delta(out_, {at.source.raw(), at.type_id}, delta_edge(header, at.target));
    append_delta(in_, {at.target.raw(), at.type_id}, delta_edge(header, at.source));
}

void Adjacency::add_edges(std::span<const PlacedEdge> edges) {
    for (DirectionState* dir : {&out_, &in_}) {
        bool out = dir == &out_;
        Lock lock(dir->delta_mu);
        for (const PlacedEdge& e : edges) {
            dir->delta.append({(out ? e.at.source : e.at.target).raw(), e.at.type_id},
                              delta_edge(*e.header, out ? e.at.target : e.at.source));
        }
        dir->delta_entries.store(dir->delta.entries(), std::memory_order_relaxed);
    }
}

// `held` is the placement the edge had before, empty if none. An edge held at A to B and placed
// there again is only retimed; placed at A to C it goes through changes_.move, which also decides
// whether a new delta entry is needed. An edge that has moved before takes that path even when
// `held` equals `now`.
void Adjacency::place_edge(const RecordHeader& header, const EdgePlacement& now, std::optional<EdgePlacement> held) {
    const EdgeChanges::Times times{header.valid_at, header.invalid_at};
    const uint64_t edge = header.rid.raw();
    bool add = false;
    {
        Lock lock(changes_mu_);
        const bool moved = changes_.moved(edge);
        if (!held && !moved) {
            // Never placed before: a plain insert. The header is the record's own, so its times
            // replace those of a retime met while the edge waited.
            add = true;
            if (changes_.has(edge)) changes_.retime(edge, times);
        } else if (held == now && !moved) {
            changes_.retime(edge, times);
        } else {
            add = changes_.move(edge, now, times, held);
        }
        if (changes_.has(edge)) any_changes_.store(true, std::memory_order_release);
    }
    // Runs after changes_mu_ is released, so this method never holds it together with a delta
    // lock.
    if (add) add_edge(header, now);
}

// False, with nothing recorded, when there is no placement to take away: none held and no earlier
// move.
bool Adjacency::unplace_edge(Rid edge, std::optional<EdgePlacement> held) {
    Lock lock(changes_mu_);
    if (!held && !changes_.moved(edge.raw())) return false;
    changes_.unplace(edge.raw(), held);
    any_changes_.store(true, std::memory_order_release);
    return true;
}

// Only records the removal by rid; the edge's entries in the deltas and the frozen tables are not
// touched here.
void Adjacency::remove_edge(Rid edge) {
    Lock lock(changes_mu_);
    changes_.remove(edge.raw());
    any_changes_.store(true, std::memory_order_release);
}

// May come before the edge is placed; place_edge then overwrites these times with the record's
// own.
void Adjacency::retime_edge(Rid edge, int64_t valid_at, int64_t invalid_at) {
    Lock lock(changes_mu_);
    changes_.retime(edge.raw(), {valid_at, invalid_at});
    any_changes_.store(true, std::memory_order_release);
}

void Adjacency::load_recovered_edges(const std::vector<RecoveredEdge>& edges) {
    {
        Lock types_lock(types_mu_);
        uint32_t m = 0;
        for (const RecoveredEdge& e : edges) m = std::max(m, e.type_id);
        // Moves the counter past the highest recovered id, 7 giving 8, so a new name cannot take
        // an id these edges use. restore_edge_type refuses ids below the counter, so names have to
        // be restored before this runs.
        if (m >= next_type_id_) next_type_id_ = m == UINT32_MAX ? UINT32_MAX : m + 1;
    }
    {
        Lock out_lock(out_.delta_mu);
        Lock in_lock(in_.delta_mu);
        for (const RecoveredEdge& e : edges) {
            DeltaEdge d{e.target, e.edge, e.valid_at, e.invalid_at, e.episode_id, e.schema_ver, e.flags};
            out_.delta.append({e.source.raw(), e.type_id}, d);
            // The same entry serves the incoming table once its neighbour is switched from the
            // target to the source.
            d.neighbour = e.source;
            in_.delta.append({e.target.raw(), e.type_id}, d);
        }
        out_.delta_entries.store(out_.delta.entries(), std::memory_order_relaxed);
        in_.delta_entries.store(in_.delta.entries(), std::memory_order_relaxed);
    }
    // The open runs before anyone is served: fold here rather than leave an oversized delta.
    if (std::max(out_delta_entries(), in_delta_entries()) >= capacity_) {
        auto folded = freeze_deltas();
        if (!folded) log_fold_failure(folded.error());
    }
}

// Takes freeze_mu_ before nodes_mu_ and holds both across the two directions. If the outgoing
// freeze fails, the incoming one is not tried; if the incoming one fails, the outgoing one is
// already done.
Status Adjacency::freeze_deltas() {
    Lock freeze(freeze_mu_);
    Lock nodes(nodes_mu_);
    ORVANEL_TRY(freeze_direction(out_));
    return freeze_direction(in_);
}

void Adjacency::set_fold_hook(std::function<void()> hook) {
    std::function<void()> call;
    {
        Lock lock(hook_mu_);
        fold_hook_ = std::move(hook);
        // A request raised before a hook existed had nobody to call, so it is delivered now. The
        // call uses a copy made under the lock and runs outside it, so the hook may take hook_mu_
        // itself.
        if (fold_requested()) call = fold_hook_;
    }
    if (call) call();
}

void Adjacency::request_fold_if_full() {
    uint64_t trigger = fold_trigger_.load(std::memory_order_relaxed);
    if (std::max(out_delta_entries(), in_delta_entries()) < trigger) return;
    // Only the caller that flips the flag runs the hook; the others return until fold_at_capacity
    // clears it.
    if (fold_requested_.exchange(true, std::memory_order_acq_rel)) return;
    std::function<void()> call;
    {
        Lock lock(hook_mu_);
        call = fold_hook_;
    }
    if (call) call();
}

void Adjacency::log_fold_failure(const EngineError& error) {
    log::warn(kGraphLogTarget, "read-view: edge delta fold failed; edges stay in the delta",
              {{"db", db_},
               {"error", error.display()},
               {"out_delta_entries", out_delta_entries()},
               {"in_delta_entries", in_delta_entries()}});
}

Status Adjacency::fold_at_capacity() {
    Status folded = freeze_deltas();
    if (folded) {
        fold_trigger_.store(capacity_, std::memory_order_relaxed);
    } else {
        log_fold_failure(folded.error());
        uint64_t held = std::max(out_delta_entries(), in_delta_entries());
        // Backs off after a failure so that inserts do not retry at once: with capacity 1000 and
        // 1200 entries held, the next request waits for 2400. Doubling saturates instead of
        // overflowing, and a successful fold restores the normal trigger.
        fold_trigger_.store(std::max(capacity_, held > UINT64_MAX / 2 ? UINT64_MAX : held * 2),
                            std::memory_order_relaxed);
    }
    // Must be cleared before the check below, which would otherwise see a request still pending
    // and return without calling the hook.
    fold_requested_.store(false, std::memory_order_release);
    request_fold_if_full();  // edges inserted while the fold ran
    return folded;
}

std::optional<uint32_t> Adjacency::dense_id(Rid rid) const {
    SharedLock lock(nodes_mu_);
    return nodes_.find(rid);
}

std::vector<TypeRun> Adjacency::snapshot_runs(Direction d) const {
    const DirectionState& dir = direction(d);
    SharedLock lock(dir.csr_mu);
    std::vector<TypeRun> runs = dir.csr.runs;
    // Clears entries in the copy only: callers get the runs' remaining fields, and the table keeps
    // its contents.
    for (TypeRun& run : runs) run.entries.clear();
    return runs;
}

std::vector<FrozenEdge> Adjacency::snapshot_row(Direction d, uint32_t type_id, Rid node) const {
    std::vector<FrozenEdge> row;
    // Held together with csr_mu so that the dense id and the rows match: freeze_deltas holds
    // nodes_mu_ throughout a freeze.
    SharedLock nodes(nodes_mu_);
    const DirectionState& dir = direction(d);
    SharedLock lock(dir.csr_mu);
    auto id = nodes_.find(node);
    const TypeRun* run = dir.csr.find_run(type_id);
    // An unknown node or type gives an empty row, not an error. Otherwise the row is the half-open
    // range from b to e, without delta entries or recorded changes.
    if (!id || !run) return row;
    auto [b, e] = run->row(*id);
    RunReader reader = dir.csr.reader(*run);
    for (uint64_t i = b; i < e; ++i) row.push_back(reader.entry(i));
    return row;
}

// Shows the delta as appended: moves, removals and retimes held in changes_ are not applied.
EdgeDelta::Groups Adjacency::delta_groups(Direction d) const {
    const DirectionState& dir = direction(d);
    SharedLock lock(dir.delta_mu);
    return dir.delta.groups();
}

}  // namespace orvanel::graph
