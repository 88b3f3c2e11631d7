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

// The status text; its part before the first ": " is a fixed code clients can match.
std::string fence_rejection_text(const FenceRejection& rejection);

// Both below sit on every state-changing call, so they are inline.

// The caller's term from the header's value: at most one "+" and then decimal digits (leading
// zeros allowed) that fit in 64 bits; anything else, a byte outside tab and 0x20-0x7E
// included, is term 0.
inline uint64_t parse_leader_term(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return 0;
    uint64_t term = 0;
    for (char c : value) {
        // Only digits pass, so every other byte (control, space, sign, non-ASCII) gives 0.
        if (c < '0' || c > '9') return 0;
        if (__builtin_mul_overflow(term, 10u, &term) || __builtin_add_overflow(term, uint64_t(c - '0'), &term))
            return 0;
    }
    return term;
}

// Suspension first, then a missing term (passes only while the current term is 0), then the
// caller's term against the current one. Writes nothing.
inline std::optional<FenceRejection> check_fence(const FenceState& fence, uint64_t caller_term) {
    if (fence.suspended.load(std::memory_order_acquire))
        return Suspended{fence.node_id, fence.current_term.load(std::memory_order_acquire)};
    const uint64_t current = fence.current_term.load(std::memory_order_acquire);
    if (caller_term == 0) {
        if (current == 0) return std::nullopt;
        return NoTerm{};
    }
    if (caller_term >= current) return std::nullopt;
    return TermStale{caller_term, current};
}

}  // namespace orvanel::coord
