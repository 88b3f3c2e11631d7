// The per-kind recount of the live-record counters from the record index's headers alone,
// shared by the open and the deferred structural repair.
#pragma once

#include <cstdint>

#include "index/count_snapshot.h"
#include "store/record_index.h"

namespace orvanel::engine {

struct LiveTally {
    uint64_t live = 0;          // entries not deleted
    uint64_t counted = 0;       // of those, the ones a kind's counter counts (engine/live_count.h)
    index::KindCounts kinds{};  // `counted` by kind byte

    // One live entry's header.
    void add(const RecordHeader& header);
};

// One pass under the index's read lock; no record is read, nothing is allocated.
LiveTally tally_live_headers(const store::RecordIndex& records);

}  // namespace orvanel::engine
