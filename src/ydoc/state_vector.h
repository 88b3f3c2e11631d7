// The state vector of a document that holds only one update: how far each client's structs
// integrate when the update is applied alone to an empty document.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ydoc/update.h"

namespace orvanel::ydoc {

// (client, clock) pairs of the clients with a non-zero clock, in descending client order.
using StateVector = std::vector<std::pair<uint64_t, uint64_t>>;

StateVector lone_update_state_vector(const UpdateView& update);
// v1 encoding: the number of entries, then client and clock of each, all as varuints.
std::vector<uint8_t> encode_state_vector(const StateVector& sv);

}  // namespace orvanel::ydoc
