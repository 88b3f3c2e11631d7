// The fencing-token check of the write paths: a write that presents a token must present the
// newest one issued for its record, so a holder whose lease was taken over cannot write after
// its successor. A token of 0 is not checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "coord/lease_manager.h"

namespace orvanel::coord {

// The refusal text, or nothing when the write may go on. Reads one counter: a lease granted
// after the check is not seen by this write.
std::optional<std::string> fencing_token_refusal(const LeaseManager& leases, uint64_t rid, FencingToken token);

}  // namespace orvanel::coord
