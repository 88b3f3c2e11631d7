// The leader-term fence: this node's id, the leader term it accepts and whether the
// split-brain audit has suspended it. State-changing calls present their leader term in the
// request metadata; the check decides without a lock and without allocating.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvanel::coord {

inline constexpr std::string_view kLeaderTermHeader = "x-orvanel-leader-term";

struct FenceState {
    FenceState(uint64_t node, uint64_t term) : node_id(node), current_term(term) {}

    const uint64_t node_id;
    std::atomic<uint64_t> current_term;  // raised only by whoever follows the group's elections
    std::atomic<bool> suspended{false};  // set once by the split-brain audit, never cleared
};

struct TermStale {
    uint64_t caller_term = 0;
    uint64_t current_term = 0;
};
struct NoTerm {};
struct Suspended {
    uint64_t node_id = 0;
    uint64_t term = 0;
};
using FenceRejection = std::variant<TermStale, NoTerm, Suspended>;

// "term_stale", "no_term" or "suspended": the counter's reason label.
std::string_view fence_reason_label(const FenceRejection& rejection);
// The status text; its part before the first ": " is a fixed code clients can match.
std::string fence_rejection_text(const FenceRejection& rejection);

// The caller's term from the header's value: at most one "+" and then decimal digits (leading
// zeros allowed) that fit in 64 bits; anything else, a byte outside tab and 0x20-0x7E
// included, is term 0.
uint64_t parse_leader_term(std::string_view value);

// Suspension first, then a missing term (passes only while the current term is 0), then the
// caller's term against the current one. Writes nothing.
std::optional<FenceRejection> check_fence(const FenceState& fence, uint64_t caller_term);

}  // namespace orvanel::coord
