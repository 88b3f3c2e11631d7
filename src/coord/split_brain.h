// Split-brain detection over the leader claims of the replicated group: a term in which two
// or more different nodes are named leader is a split, and a local node named in it that
// loses the tie-break is suspended through the fence.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coord/leader_fence.h"

namespace orvanel::coord {

inline constexpr const char* kRaftFencingLogTarget = "orvanel_raft::fencing";

struct LeaderClaim {
    uint64_t node_id = 0;  // the reporting node
    uint64_t term = 0;
    uint64_t leader_id = 0;  // whom it names leader of the term; 0 = none
    uint64_t standing = 0;   // of two nodes in a split, the higher standing wins
    friend bool operator==(const LeaderClaim&, const LeaderClaim&) = default;
};

struct SplitBrain {
    uint64_t term = 0;
    std::vector<uint64_t> leaders;  // distinct, non-zero, ascending; two or more
    friend bool operator==(const SplitBrain&, const SplitBrain&) = default;
};

// Every split among the claims, by ascending term: judging only one could hide a lost split
// behind another term's for as long as both last.
std::vector<SplitBrain> group_leader_claims_by_term(std::span<const LeaderClaim> claims);

// Whether the local node loses the split: its own standing in the term below the best other
// node's, or equal to it while a smaller node id is among the named leaders.
bool local_loses_split(const SplitBrain& split, std::span<const LeaderClaim> claims, uint64_t local);

// "[1, 2]"
std::string leaders_text(std::span<const uint64_t> leaders);

// One audit cycle over the claims: logs each split (WARN "split brain detected") and
// suspends the fence when the local node is a named leader that loses one.
void audit_leader_claims(std::span<const LeaderClaim> claims, FenceState& fence);

}  // namespace orvanel::coord
