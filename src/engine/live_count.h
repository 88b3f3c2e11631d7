// The one rule of the per-kind live-record counters, shared by both engines and by every recount.
#pragma once

#include "core/record.h"

namespace orvanel::engine {

// Whether a kind's counter counts the record: not deleted, and its validity has no end, which is
// what a count at the latest time sees. Why this rule: index/count_store.h.
inline bool counted_as_live(const RecordHeader& h) {
    return !h.deleted() && h.invalid_at == kOpenInvalidAt;
}

}  // namespace orvanel::engine
