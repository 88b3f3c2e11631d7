// How much a bulk call may hold in memory while it reads its request stream: every buffered
// message is charged its encoded size plus a fixed overhead against the call's own limit, and
// what it holds decoded with the copies its write makes against the request memory budget of
// the process (core/request_memory.h). The README lists the same numbers.
#pragma once

#include <cstddef>

namespace orvanel::handler {

// Charged per buffered message beyond its encoded bytes: the item's own bookkeeping.
inline constexpr size_t kBulkMessageOverhead = 64;
// One call's request stream: 64 MiB.
inline constexpr size_t kBulkCallBufferLimit = size_t{64} << 20;

}  // namespace orvanel::handler
