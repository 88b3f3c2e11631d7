/*
 * Parses the leader term a caller presents, decides whether it may pass this node's fence, and
 * words the refusal. The parser and the check share one convention: 0 means no usable term. The
 * visits have no catch-all, so a new rejection alternative does not compile until both the label
 * and the text handle it.
 */
#include "coord/fence.h"

namespace orvanel::coord {

namespace {

// Merges several lambdas into one callable, from which std::visit picks the overload for the
// alternative held.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string_view fence_reason_label(const FenceRejection& rejection) {
    return std::visit(Overloaded{[](const TermStale&) { return std::string_view("term_stale"); },
                                 [](const NoTerm&) { return std::string_view("no_term"); },
                                 [](const Suspended&) { return std::string_view("suspended"); }},
                      rejection);
}

std::string fence_rejection_text(const FenceRejection& rejection) {
    return std::visit(
        Overloaded{[](const TermStale& r) {
                       return "orvanel.fence_rejection.term_stale: caller_term=" + std::to_string(r.caller_term) +
                              ", current_term=" + std::to_string(r.current_term);
                   },
                   [](const NoTerm&) { return std::string("orvanel.fence_rejection.no_term: no caller-term observed"); },
                   [](const Suspended& r) {
                       return "orvanel.fence_rejection.suspended: local node_id=" + std::to_string(r.node_id) +
                              " term=" + std::to_string(r.term) + " suspended by split-brain audit";
                   }},
        rejection);
}

uint64_t parse_leader_term(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return 0;
    uint64_t term = 0;
    for (char c : value) {
        // Only digits pass, so every other byte (control, space, sign, non-ASCII) gives 0.
        if (c < '0' || c > '9') return 0;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently: after
        // 1844674407370955161 a digit 5 gives exactly UINT64_MAX, while a 6 fails the test and the
        // result is 0.
        if (term > (UINT64_MAX - digit) / 10) return 0;
        term = term * 10 + digit;
    }
    return term;
}

std::optional<FenceRejection> check_fence(const FenceState& fence, uint64_t caller_term) {
    if (fence.suspended.load(std::memory_order_acquire))
        return Suspended{fence.node_id, fence.current_term.load(std::memory_order_acquire)};
    // One load serves both the comparison and the rejection, so the term reported is the one
    // compared.
    const uint64_t current = fence.current_term.load(std::memory_order_acquire);
    if (caller_term == 0) {
        if (current == 0) return std::nullopt;
        return NoTerm{};
    }
    // A term ahead of this node's passes too: with current 5, callers 5 and 6 pass and 4 gets
    // TermStale{4, 5}.
    if (caller_term >= current) return std::nullopt;
    return TermStale{caller_term, current};
}

}  // namespace orvanel::coord
