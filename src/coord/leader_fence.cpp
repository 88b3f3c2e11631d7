/*
 * Turns a fence rejection into its status text by visiting the variant; each alternative gives a
 * fixed code and then its details.
 */
#include "coord/leader_fence.h"

#include "core/overloaded.h"

namespace orvanel::coord {

std::string fence_rejection_text(const FenceRejection& rejection) {
    return std::visit(
        Overloaded{
            [](const TermStale& r) {
                // A caller term of 4 against a current term of 5 ends the text with
                // "caller_term=4, current_term=5".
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

}  // namespace orvanel::coord
