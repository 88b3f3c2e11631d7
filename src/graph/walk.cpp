// Traversals over snapshot plus delta: one-hop neighbours and the breadth-first walk.
#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "graph/read_view.h"

namespace orvanel::graph {
namespace {

enum class EdgeSeen : uint8_t { Walked, OutOfTime, Removed };

// How a traversal at as_of meets an edge the view holds with the times `held`, once the deletes
// and time rewrites since it entered the view are applied (`changes` null: there are none).
// Every edge is tested here, so the common case (no changes) stays inline and off the table.
inline EdgeSeen seen_at(const EdgeChanges* changes, uint64_t edge, EdgeChanges::Times held,
                        int64_t as_of) {
    if (!changes) {
        return visible_at(held.valid_at, held.invalid_at, as_of) ? EdgeSeen::Walked
                                                                 : EdgeSeen::OutOfTime;
    }
    const std::optional<EdgeChanges::Times> t = changes->times(edge, held);
    if (!t) return EdgeSeen::Removed;
    return visible_at(t->valid_at, t->invalid_at, as_of) ? EdgeSeen::Walked : EdgeSeen::OutOfTime;
}

inline EdgeSeen seen_at(const EdgeChanges* changes, const RunReader& reader, uint64_t i,
                        int64_t as_of) {
    return seen_at(changes, changes ? reader.edge(i).raw() : 0,
                   {reader.valid_at(i), reader.invalid_at(i)}, as_of);
}

const EdgeChanges* any(const EdgeChanges& changes) {
    return changes.empty() ? nullptr : &changes;
}

// The visited bits of this thread's walks, one per dense id. Zeroing a bit set sized for every
// node cost more than a short walk itself, so the words stay allocated and zero between walks and
// each walk clears only the words it set. A set for a very large node table is not kept.
class VisitedBits {
  public:
    static VisitedBits& for_this_thread() {
        thread_local VisitedBits bits;
        return bits;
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
        if (words_.size() > kKeptWords) {
            words_ = {};
            touched_ = {};
        }
    }

  private:
    static constexpr size_t kKeptWords = size_t{1} << 17;  // 1 MiB, 8M nodes
    std::vector<uint64_t> words_;
    std::vector<uint32_t> touched_;
};

// Leaves the thread's bits clear however the walk ends.
struct VisitedScope {
    VisitedBits& bits;
    ~VisitedScope() { bits.clear(); }
};

}  // namespace

std::vector<Rid> ReadView::neighbours(Rid start, std::span<const std::string> names, int64_t as_of,
                                      uint64_t limit) const {
    std::vector<uint32_t> types = type_ids(names);
    std::vector<Rid> out;
    out.reserve(std::min<uint64_t>(limit, 16));
    if (limit == 0 || types.empty()) return out;
    // `nodes` stays held across the delta read so that no freeze can move edges between the
    // snapshot and the delta in the middle of this call.
    std::shared_lock nodes(nodes_mu_);
    {
        std::shared_lock csr(out_.csr_mu);
        std::shared_lock changed(changes_mu_);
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
                    if (!all && seen_at(changes, reader, i, as_of) != EdgeSeen::Walked) continue;
                    uint32_t nb = reader.neighbour(i);
                    if (nb >= rids.size()) continue;
                    out.push_back(rids[nb]);
                    if (out.size() >= limit) return out;
                }
            }
        }
    }
    if (out_delta_entries() == 0) return out;
    std::shared_lock delta(out_.delta_mu);
    std::shared_lock changed(changes_mu_);
    const EdgeChanges* changes = any(changes_);
    for (uint32_t type : types) {
        out_.delta.for_each_in_group({start.raw(), type}, [&](const DeltaEdge& e) {
            if (seen_at(changes, e.edge.raw(), {e.valid_at, e.invalid_at}, as_of) ==
                EdgeSeen::Walked)
                out.push_back(e.neighbour);
            return out.size() < limit;
        });
        if (out.size() >= limit) break;
    }
    return out;
}

struct ReadView::WalkState {
    std::span<const uint32_t> types;
    int64_t as_of;
    uint32_t min_hops;
    uint32_t max_hops;
    uint64_t limit;
    const std::vector<Rid>* rids;
    VisitedBits* visited_bits;
    absl::flat_hash_set<uint64_t> visited_rids;
    struct Queued {
        std::optional<uint32_t> dense;
        Rid rid;
        uint32_t hop;
    };
    std::vector<Queued> queue;
    size_t head = 0;
    WalkResult result;
    const EdgeChanges* changes = nullptr;  // null: no edge changed since it entered the view

    bool full() const { return result.rows.size() >= limit; }
    // True when the dense node was not visited yet (and marks it).
    bool visit_dense(uint32_t d) { return visited_bits->visit(d); }
    void reached(std::optional<uint32_t> dense, Rid node, Rid edge, uint32_t hop) {
        if (hop >= min_hops) {
            result.rows.push_back({edge, node, hop});
            if (hop < max_hops) queue.push_back({dense, node, hop});
        } else {
            queue.push_back({dense, node, hop});
        }
    }
};

void ReadView::walk_csr_step(WalkState& w, const DirectionState& dir, uint32_t dense,
                        uint32_t hop) const {
    for (uint32_t type : w.types) {
        const TypeRun* run = dir.csr.find_run(type);
        if (!run) continue;
        auto [b, e] = run->row(dense);
        if (b == e) continue;
        bool all = !w.changes && run->all_visible_at(w.as_of);
        RunReader reader = dir.csr.reader(*run);
        for (uint64_t i = b; i < e; ++i) {
            // A removed edge is not examined: after a restart the view no longer holds it.
            const EdgeSeen seen = all ? EdgeSeen::Walked : seen_at(w.changes, reader, i, w.as_of);
            if (seen == EdgeSeen::Removed) continue;
            ++w.result.edges_examined;
            if (seen == EdgeSeen::OutOfTime) {
                ++w.result.edges_filtered;
                continue;
            }
            uint32_t nb = reader.neighbour(i);
            // Snapshot neighbours were all known when the walk sized its bit set.
            if (nb >= w.rids->size() || !w.visit_dense(nb)) continue;
            w.reached(nb, (*w.rids)[nb], reader.edge(i), hop);
            if (w.full()) return;
        }
    }
}

void ReadView::walk_delta_step(WalkState& w, const DirectionState& dir, Rid node, uint32_t hop) const {
    for (uint32_t type : w.types) {
        dir.delta.for_each_in_group({node.raw(), type}, [&](const DeltaEdge& e) {
            const EdgeSeen seen =
                seen_at(w.changes, e.edge.raw(), {e.valid_at, e.invalid_at}, w.as_of);
            if (seen == EdgeSeen::Removed) return true;
            ++w.result.edges_examined;
            if (seen == EdgeSeen::OutOfTime) {
                ++w.result.edges_filtered;
                return true;
            }
            std::optional<uint32_t> dense = nodes_.find(e.neighbour);
            bool fresh =
                dense ? w.visit_dense(*dense) : w.visited_rids.insert(e.neighbour.raw()).second;
            if (fresh) w.reached(dense, e.neighbour, e.edge, hop);
            return !w.full();
        });
        if (w.full()) return;
    }
}

WalkResult ReadView::walk(Rid start, std::span<const std::string> names, Direction direction,
                          int64_t as_of, uint32_t min_hops, uint32_t max_hops,
                          uint64_t limit) const {
    if (limit == 0) return {};
    std::vector<uint32_t> types = type_ids(names);
    if (types.empty()) return {};

    std::shared_lock nodes(nodes_mu_);
    std::shared_lock out_csr(out_.csr_mu);
    std::shared_lock in_csr(in_.csr_mu);
    std::shared_lock<std::shared_mutex> out_delta, in_delta;
    if (out_delta_entries() != 0) out_delta = std::shared_lock(out_.delta_mu);
    if (in_delta_entries() != 0) in_delta = std::shared_lock(in_.delta_mu);
    std::shared_lock changed(changes_mu_);

    VisitedScope visited{VisitedBits::for_this_thread()};
    visited.bits.size_for(nodes_.size());
    WalkState w{types, as_of,          std::min(min_hops, max_hops), max_hops, limit,
                &nodes_.rids(), &visited.bits, {}, {}, 0, {}};
    w.changes = any(changes_);
    w.queue.reserve(std::min<uint64_t>(limit, 256));
    w.result.rows.reserve(std::min<uint64_t>(limit, 1024));

    std::optional<uint32_t> start_dense = nodes_.find(start);
    if (start_dense)
        w.visit_dense(*start_dense);
    else
        w.visited_rids.insert(start.raw());
    if (w.min_hops == 0) {
        w.result.rows.push_back({std::nullopt, start, 0});
        if (w.full()) return std::move(w.result);
    }
    w.queue.push_back({start_dense, start, 0});

    bool out = direction != Direction::Incoming;
    bool in = direction == Direction::Incoming || direction == Direction::Both;
    while (w.head < w.queue.size()) {
        WalkState::Queued q = w.queue[w.head++];
        if (q.hop >= max_hops) continue;
        uint32_t next = q.hop + 1;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0 ? !out : !in) continue;
            const DirectionState& dir = pass == 0 ? out_ : in_;
            bool delta_locked = pass == 0 ? out_delta.owns_lock() : in_delta.owns_lock();
            if (q.dense) {
                walk_csr_step(w, dir, *q.dense, next);
                if (w.full()) return std::move(w.result);
            }
            if (delta_locked && !dir.delta.empty()) {
                walk_delta_step(w, dir, q.rid, next);
                if (w.full()) return std::move(w.result);
            }
        }
    }
    return std::move(w.result);
}

}  // namespace orvanel::graph
