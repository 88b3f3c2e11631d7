// Which way along edges: a walk's direction, or the side of the adjacency (out or in) that a
// graph look-up reads. A value arrives as the caller's byte and travels as given: anything but
// Incoming and Both walks Outgoing.
#pragma once

#include <cstdint>

namespace orvanel {

enum class Direction : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

}  // namespace orvanel
