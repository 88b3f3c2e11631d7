// Merging validated updates into one v1 update, with the result the reference library's
// mergeUpdates gives: per client by clock, the first writer of a clock range wins and later
// overlaps are sliced, gaps become Skip structs, clients go out in descending id, and the delete
// sets are unioned, sorted and coalesced.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ydoc/update.h"

namespace orvanel::ydoc {

// The views must come from decode_update (contents are re-read without checks). No updates give
// the empty update 00 00; a single update comes back as it was (less any
// trailing bytes).
std::vector<uint8_t> merge_updates(std::span<const UpdateView> updates);

}  // namespace orvanel::ydoc
