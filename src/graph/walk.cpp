// The adjacency's traversals over snapshot plus delta: one-hop neighbours and the breadth-first walk.
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>

#include "graph/adjacency.h"

namespace orvanel::graph {
namespace {

enum class EdgeSeen : uint8_t { Walked, OutOfTime, Removed };

// How a traversal at as_of meets an entry the view holds with the times `held`, once the
// deletes, time rewrites and moves since the edge entered the view are applied (`changes` null:
// there are none). The entry leads from from() to to() in the out direction under `type`; those
// are asked only of a moved edge. Every edge is tested here, so the common case (no changes)
// stays inline and off the table.
template <typename From, typename To>
inline EdgeSeen seen_at(const EdgeChanges* changes, uint64_t edge, EdgeChanges::Times held, int64_t as_of,
                        uint32_t type, From&& from, To&& to) {
    if (!changes) {
        return visible_at(held.valid_at, held.invalid_at, as_of) ? EdgeSeen::Walked : EdgeSeen::OutOfTime;
    }
    const std::optional<EdgeChanges::Times> t = changes->times(edge, held, type, from, to);
    if (!t) return EdgeSeen::Removed;
    return visible_at(t->valid_at, t->invalid_at, as_of) ? EdgeSeen::Walked : EdgeSeen::OutOfTime;
}

// A snapshot entry of `node`'s row; `out`: the row is the node's out edges.
inline EdgeSeen seen_at(const EdgeChanges* changes, const RunReader& reader, uint64_t i, int64_t as_of, uint32_t type,
                        const std::vector<Rid>& rids, uint32_t node, bool out) {
    auto rid_of = [&](uint32_t dense) { return dense < rids.size() ? rids[dense] : Rid(); };
    auto here = [&] { return rid_of(node); };
    auto there = [&] { return rid_of(reader.neighbour(i)); };
    const EdgeChanges::Times held{reader.valid_at(i), reader.invalid_at(i)};
    const uint64_t edge = changes ? reader.edge(i).raw() : 0;
    if (out) return seen_at(changes, edge, held, as_of, type, here, there);
    return seen_at(changes, edge, held, as_of, type, there, here);
}

const EdgeChanges* any(const EdgeChanges& changes) {
    return changes.empty() ? nullptr : &changes;
}

// A queued node. A node with a dense id carries no Rid: the rids table is read only when a delta
// step needs it.
struct Queued {
    std::optional<uint32_t> dense;
    Rid rid;  // set when `dense` is absent
    uint32_t hop;
};

// A row while the walk runs. A snapshot neighbour's Rid is looked up after the walk: those reads
// are independent of each other and overlap, where inside the walk each one stalled it.
struct FoundRow {
    uint64_t node;  // the dense id when `dense` is set, else the node's Rid
    Rid edge;
    uint32_t hop;
    bool dense;
    bool has_edge;
};

// The scratch of this thread's walks: the visited bits, one per dense id, the queue and the
// found rows. Zeroing a bit set sized for every node cost more than a short walk itself, so the
// words stay allocated and zero between walks and each walk clears only the words it set; the
// queue and rows keep their room. Scratch grown by a very large walk is not kept.
class WalkScratch {
public:
    static WalkScratch& for_this_thread() {
        thread_local WalkScratch scratch;
        return scratch;
    }
    void size_for(uint64_t nodes) {
        if (words_.size() < nodes / 64 + 1) words_.resize(nodes / 64 + 1, 0);
    }
    // True when the dense node was not visited yet (and marks it).
    bool visit(uint32_t d) {
        uint64_t& word = words_[d >> 6];
        uint64_t bit = uint64_t{1} << (d & 63);
        if (word & bit) return false;
        if (word == 0) touched_.push_back(d >> 6);
        word |= bit;
        return true;
    }
    void clear() {
        for (uint32_t w : touched_) words_[w] = 0;
        touched_.clear();
        queue.clear();
        rows.clear();
        if (words_.size() > kKeptWords) words_ = {};
        if (touched_.capacity() > kKeptEntries) touched_ = {};
        types.clear();
        if (queue.capacity() > kKeptEntries) queue = {};
        if (rows.capacity() > kKeptEntries) rows = {};
    }

    std::vector<uint32_t> types;
    std::vector<Queued> queue;
    std::vector<FoundRow> rows;

private:
    static constexpr size_t kKeptWords = size_t{1} << 17;  // 1 MiB, 8M nodes
    static constexpr size_t kKeptEntries = size_t{1} << 16;
    std::vector<uint64_t> words_;
    std::vector<uint32_t> touched_;
};

// Leaves the thread's scratch clear however the walk ends.
struct ScratchScope {
    WalkScratch& scratch;
    ~ScratchScope() { scratch.clear(); }
};

}  // namespace

std::vector<Rid> Adjacency::neighbours(Rid start, std::span<const std::string> names, int64_t as_of, uint64_t limit,
                                       const NodeVisibility* visibility) const {
    auto taken = [&](Rid node) { return !visibility || visibility->visible(node, as_of); };
    std::vector<uint32_t> types = type_ids(names);
    std::vector<Rid> out;
    out.reserve(std::min<uint64_t>(limit, 16));
    if (limit == 0 || types.empty()) return out;
    // `nodes` stays held across the delta read so that no freeze can move edges between the
    // snapshot and the delta in the middle of this call.
    SharedLock nodes(nodes_mu_);
    {
        SharedLock csr(out_.csr_mu);
        SharedLock changed(changes_mu_);
        const EdgeChanges* changes = any(changes_);
        if (auto d = nodes_.find(start)) {
            const std::vector<Rid>& rids = nodes_.rids();
            for (uint32_t type : types) {
                const TypeRun* run = out_.csr.find_run(type);
                if (!run) continue;
                auto [b, e] = run->row(*d);
                if (b == e) continue;
                bool all = !changes && run->all_visible_at(as_of);
                RunReader reader = out_.csr.reader(*run);
                for (uint64_t i = b; i < e; ++i) {
                    if (!all && seen_at(changes, reader, i, as_of, type, rids, *d, true) != EdgeSeen::Walked) continue;
                    uint32_t nb = reader.neighbour(i);
                    if (nb >= rids.size() || !taken(rids[nb])) continue;
                    out.push_back(rids[nb]);
                    if (out.size() >= limit) return out;
                }
            }
        }
    }
    if (out_delta_entries() == 0) return out;
    SharedLock delta(out_.delta_mu);
    SharedLock changed(changes_mu_);
    const EdgeChanges* changes = any(changes_);
    for (uint32_t type : types) {
        out_.delta.for_each_in_group({start.raw(), type}, [&](const DeltaEdge& e) {
            if (seen_at(
                    changes, e.edge.raw(), {e.valid_at, e.invalid_at}, as_of, type, [&] { return start; },
                    [&] { return e.neighbour; }) == EdgeSeen::Walked &&
                taken(e.neighbour))
                out.push_back(e.neighbour);
            return out.size() < limit;
        });
        if (out.size() >= limit) break;
    }
    return out;
}

// One type's run of the snapshot a walk reads, looked up once per walk.
struct WalkRun {
    const TypeRun* run;
    RunReader reader;
    bool all_visible;   // no per-entry time test (and no edge changes)
    TickBounds bounds;  // the per-entry test when no edge changed
};

struct Adjacency::WalkRuns {
    absl::InlinedVector<WalkRun, 4> runs;  // in type-list order, types without a run left out

    WalkRuns(const CsrSnapshot& csr, std::span<const uint32_t> types, bool changes, int64_t as_of) {
        for (uint32_t type : types) {
            if (const TypeRun* run = csr.find_run(type))
                runs.push_back(
                    {run, csr.reader(*run), !changes && run->all_visible_at(as_of), csr.reader(*run).bounds_at(as_of)});
        }
    }
    // The row bounds first (when the node is queued), the entries later (a few queue places
    // before the node is expanded): a walk's rows lie scattered over the snapshot, and without
    // this every expansion waits on two misses in turn.
    void prefetch_rows(uint32_t dense) const {
        for (const WalkRun& r : runs) {
            if (dense + uint64_t{1} < r.run->row_starts.size()) __builtin_prefetch(&r.run->row_starts[dense]);
        }
    }
    void prefetch_entries(uint32_t dense) const {
        for (const WalkRun& r : runs) {
            auto [b, e] = r.run->row(dense);
            r.reader.prefetch(b, e);
        }
    }
};

struct Adjacency::WalkState {
    std::span<const uint32_t> types;
    int64_t as_of;
    uint32_t min_hops;
    uint32_t max_hops;
    uint64_t limit;
    const std::vector<Rid>* rids;
    WalkScratch* scratch;
    std::vector<Queued>& queue;
    std::vector<FoundRow>& rows;
    absl::flat_hash_set<uint64_t> visited_rids;
    size_t head = 0;
    size_t prefetched = 0;  // queue entries before this one had their entries prefetched
    uint64_t edges_examined = 0;
    uint64_t edges_filtered = 0;
    const EdgeChanges* changes = nullptr;   // null: no edge changed since it entered the view
    const NodeVisibility* nodes = nullptr;  // null: every reached node is taken
    const WalkRuns* out_runs = nullptr;     // null: the direction is not walked
    const WalkRuns* in_runs = nullptr;

    bool full() const { return rows.size() >= limit; }
    // True when the dense node was not visited yet (and marks it).
    bool visit_dense(uint32_t d) { return scratch->visit(d); }
    // False for a reached node that is not visible at as_of: it is passed over (its visited
    // mark stays, so it is asked once).
    bool taken(Rid node) const { return !nodes || nodes->visible(node, as_of); }
    // A node reached over `edge` at `hop`: reported when hop reaches the minimum, queued when
    // it may lead further.
    void reached(std::optional<uint32_t> dense, Rid node, Rid edge, uint32_t hop) {
        if (hop >= min_hops) {
            rows.push_back({dense ? *dense : node.raw(), edge, hop, dense.has_value(), true});
            if (dense) __builtin_prefetch(&(*rids)[*dense]);  // for finish()
        }
        // min_hops <= max_hops, so a node below the minimum is always queued.
        if (hop < max_hops) enqueue({dense, dense ? Rid() : node, hop});
    }
    void enqueue(const Queued& q) {
        queue.push_back(q);
        if (!q.dense) return;
        if (out_runs) out_runs->prefetch_rows(*q.dense);
        if (in_runs) in_runs->prefetch_rows(*q.dense);
    }
    // Prefetches the entries of the next few queued nodes.
    void prefetch_ahead() {
        constexpr size_t kAhead = 4;
        size_t end = std::min(queue.size(), head + kAhead);
        for (prefetched = std::max(prefetched, head); prefetched < end; ++prefetched) {
            const Queued& q = queue[prefetched];
            if (!q.dense || q.hop >= max_hops) continue;
            if (out_runs) out_runs->prefetch_entries(*q.dense);
            if (in_runs) in_runs->prefetch_entries(*q.dense);
        }
    }
    Rid rid_of(const Queued& q) const { return q.dense ? (*rids)[*q.dense] : q.rid; }
    WalkResult finish() const {
        WalkResult r;
        r.edges_examined = edges_examined;
        r.edges_filtered = edges_filtered;
        r.rows.reserve(rows.size());
        for (const FoundRow& f : rows) {
            r.rows.push_back({f.has_edge ? std::optional<Rid>(f.edge) : std::nullopt,
                              f.dense ? (*rids)[f.node] : Rid(f.node), f.hop});
        }
        return r;
    }
};

void Adjacency::walk_csr_step(WalkState& w, const WalkRuns& runs, bool out, uint32_t dense, uint32_t hop) const {
    for (const WalkRun& r : runs.runs) {
        auto [b, e] = r.run->row(dense);
        if (b == e) continue;
        const bool all = r.all_visible;
        const RunReader& reader = r.reader;
        for (uint64_t i = b; i < e; ++i) {
            // A removed edge is not examined: after a restart the view no longer holds it.
            const EdgeSeen seen = all ? EdgeSeen::Walked
                                  : w.changes
                                      ? seen_at(w.changes, reader, i, w.as_of, r.run->type_id, *w.rids, dense, out)
                                  : reader.visible(i, w.as_of, r.bounds) ? EdgeSeen::Walked
                                                                         : EdgeSeen::OutOfTime;
            if (seen == EdgeSeen::Removed) continue;
            ++w.edges_examined;
            if (seen == EdgeSeen::OutOfTime) {
                ++w.edges_filtered;
                continue;
            }
            uint32_t nb = reader.neighbour(i);
            // Snapshot neighbours were all known when the walk sized its bit set.
            if (nb >= w.rids->size() || !w.visit_dense(nb)) continue;
            if (w.nodes && !w.taken((*w.rids)[nb])) continue;
            w.reached(nb, Rid(), reader.edge(i), hop);
            if (w.full()) return;
        }
    }
}

void Adjacency::walk_delta_step(WalkState& w, const EdgeDelta& delta, bool out, Rid node, uint32_t hop) const {
    // The lock analysis checks the callback apart, as if no lock were held: it reads through this.
    const DenseNodeTable* nodes = &nodes_;
    for (uint32_t type : w.types) {
        delta.for_each_in_group({node.raw(), type}, [&](const DeltaEdge& e) {
            const EdgeSeen seen = seen_at(
                w.changes, e.edge.raw(), {e.valid_at, e.invalid_at}, w.as_of, type,
                [&] { return out ? node : e.neighbour; }, [&] { return out ? e.neighbour : node; });
            if (seen == EdgeSeen::Removed) return true;
            ++w.edges_examined;
            if (seen == EdgeSeen::OutOfTime) {
                ++w.edges_filtered;
                return true;
            }
            std::optional<uint32_t> dense = nodes->find(e.neighbour);
            bool fresh = dense ? w.visit_dense(*dense) : w.visited_rids.insert(e.neighbour.raw()).second;
            if (fresh && w.taken(e.neighbour)) w.reached(dense, e.neighbour, e.edge, hop);
            return !w.full();
        });
        if (w.full()) return;
    }
}

WalkResult Adjacency::walk(Rid start, std::span<const std::string> names, Direction direction, int64_t as_of,
                           uint32_t min_hops, uint32_t max_hops, uint64_t limit,
                           const NodeVisibility* visibility) const {
    if (limit == 0) return {};
    ScratchScope scope{WalkScratch::for_this_thread()};
    WalkScratch& scratch = scope.scratch;
    append_type_ids(names, scratch.types);
    if (scratch.types.empty()) return {};
    const std::span<const uint32_t> types = scratch.types;
    const bool out = direction != Direction::Incoming;
    const bool in = direction == Direction::Incoming || direction == Direction::Both;

    // Only what the walk reads is locked: a short walk cost little more than its locks.
    SharedLock nodes(nodes_mu_);
    nodes_.prefetch(start);  // read below, once the other locks are taken
    SharedLockIf out_csr(out_.csr_mu, out);
    SharedLockIf in_csr(in_.csr_mu, in);
    SharedLockIf out_delta(out_.delta_mu, out && out_delta_entries() != 0);
    SharedLockIf in_delta(in_.delta_mu, in && in_delta_entries() != 0);
    SharedLockIf changed(changes_mu_, any_changes_.load(std::memory_order_acquire));
    const EdgeChanges* changes = changed.owns_lock() ? any(changes_) : nullptr;

    std::optional<WalkRuns> out_runs, in_runs;
    if (out) out_runs.emplace(out_.csr, types, changes != nullptr, as_of);
    if (in) in_runs.emplace(in_.csr, types, changes != nullptr, as_of);

    scratch.size_for(nodes_.size());
    WalkState w{
        types,        as_of, std::min(min_hops, max_hops), max_hops, limit, &nodes_.rids(), &scratch, scratch.queue,
        scratch.rows, {}};
    w.changes = changes;
    w.nodes = visibility;
    w.out_runs = out_runs ? &*out_runs : nullptr;
    w.in_runs = in_runs ? &*in_runs : nullptr;

    std::optional<uint32_t> start_dense = nodes_.find(start);
    if (start_dense)
        w.visit_dense(*start_dense);
    else
        w.visited_rids.insert(start.raw());
    if (w.min_hops == 0) {
        w.rows.push_back({start.raw(), Rid(), 0, false, false});
        if (w.full()) return w.finish();
    }
    w.queue.push_back({start_dense, start, 0});

    while (w.head < w.queue.size()) {
        w.prefetch_ahead();
        const Queued q = w.queue[w.head++];
        if (q.hop >= max_hops) continue;
        uint32_t next = q.hop + 1;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0 ? !out : !in) continue;
            if (q.dense) {
                walk_csr_step(w, pass == 0 ? *out_runs : *in_runs, pass == 0, *q.dense, next);
                if (w.full()) return w.finish();
            }
            if (!(pass == 0 ? out_delta : in_delta).owns_lock()) continue;
            const EdgeDelta& delta = pass == 0 ? out_.delta : in_.delta;
            if (!delta.empty()) {
                walk_delta_step(w, delta, pass == 0, w.rid_of(q), next);
                if (w.full()) return w.finish();
            }
        }
    }
    return w.finish();
}

}  // namespace orvanel::graph
