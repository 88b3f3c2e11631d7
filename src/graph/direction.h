// One direction of a read-view: its frozen snapshot and its edge delta, each behind its own lock,
// and the delta's edge count readable without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/thread_annotations.h"
#include "graph/csr.h"
#include "graph/edge_delta.h"

namespace orvanel::graph {

struct DirectionState {
    mutable SharedMutex csr_mu ACQUIRED_BEFORE(delta_mu);
    CsrSnapshot csr GUARDED_BY(csr_mu);
    mutable SharedMutex delta_mu;
    EdgeDelta delta GUARDED_BY(delta_mu);
    std::atomic<uint64_t> delta_entries{0};
};

}  // namespace orvanel::graph
