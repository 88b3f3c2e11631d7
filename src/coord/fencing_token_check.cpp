/*
 * Compares a write's fencing token with the last one issued for its record and words the refusal.
 */
#include "coord/fencing_token_check.h"

namespace orvanel::coord {

std::optional<std::string> fencing_token_refusal(const LeaseManager& leases, uint64_t rid, FencingToken token) {
    if (token == 0) return std::nullopt;
    FencingToken current = leases.current_token(rid);
    // With current 7, token 7 passes and 6 is stale; current 0 falls through to the last text.
    if (current != 0 && current == token) return std::nullopt;
    if (current != 0)
        return "stale fencing token: expected " + std::to_string(current) + ", got " + std::to_string(token);
    return "no active lease on rid " + std::to_string(rid) + " but caller presented fencing token " +
           std::to_string(token);
}

}  // namespace orvanel::coord
