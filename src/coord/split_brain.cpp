/*
 * Turns a batch of leader claims into splits, one per contested term, and weighs each against the
 * local node. audit_leader_claims() drives the work: it groups the claims, logs each split, and
 * sets the fence's suspended flag when the local node is a named leader that loses. Nothing here
 * clears that flag.
 */
#include "coord/split_brain.h"

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include <algorithm>

#include "core/log.h"

namespace orvanel::coord {

std::vector<SplitBrain> group_leader_claims_by_term(std::span<const LeaderClaim> claims) {
    // The ordered containers give ascending terms and leaders, and the set merges repeats: two
    // nodes naming leader 5 in term 3 make one leader, not a split.
    absl::btree_map<uint64_t, absl::btree_set<uint64_t>> leaders_by_term;
    for (const LeaderClaim& c : claims)
        if (c.leader_id != 0) leaders_by_term[c.term].insert(c.leader_id);
    std::vector<SplitBrain> splits;
    for (const auto& [term, leaders] : leaders_by_term)
        if (leaders.size() >= 2) splits.push_back({term, std::vector<uint64_t>(leaders.begin(), leaders.end())});
    return splits;
}

bool local_loses_split(const SplitBrain& split, std::span<const LeaderClaim> claims, uint64_t local) {
    uint64_t mine = 0;
    bool mine_found = false;
    uint64_t best = 0;
    for (const LeaderClaim& c : claims) {
        if (c.term != split.term) continue;
        if (c.node_id == local) {
            // The local node's first claim in the term sets its standing; without one it stays 0
            // and loses to any positive standing.
            if (!mine_found) mine = c.standing;
            mine_found = true;
        } else {
            best = std::max(best, c.standing);
        }
    }
    if (mine < best) return true;
    if (mine > best) return false;
    // On equal standing the smallest id wins: with leaders 2 and 5, node 5 loses and node 2 does
    // not.
    return std::any_of(split.leaders.begin(), split.leaders.end(), [&](uint64_t id) { return id != 0 && id < local; });
}

std::string leaders_text(std::span<const uint64_t> leaders) {
    std::string out = "[";
    for (size_t i = 0; i < leaders.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(leaders[i]);
    }
    return out + "]";
}

void audit_leader_claims(std::span<const LeaderClaim> claims, FenceState& fence) {
    const uint64_t local = fence.node_id;
    for (const SplitBrain& split : group_leader_claims_by_term(claims)) {
        log::warn(kRaftFencingLogTarget, "split brain detected",
                  {{"term", split.term}, {"leaders", leaders_text(split.leaders)}});
        bool named = std::find(split.leaders.begin(), split.leaders.end(), local) != split.leaders.end();
        if (named && local_loses_split(split, claims, local)) fence.suspended.store(true, std::memory_order_release);
    }
}

}  // namespace orvanel::coord
