// One direction of a read-view: its frozen snapshot and its edge delta, each behind its own lock,
// and the delta's edge count readable without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "core/error.h"
#include "graph/csr.h"
#include "graph/dense_node_table.h"
#include "graph/edge_delta.h"

namespace orvanel::graph {

struct DirectionState {
    mutable std::shared_mutex csr_mu;
    CsrSnapshot csr;
    mutable std::shared_mutex delta_mu;
    EdgeDelta delta;
    std::atomic<uint64_t> delta_entries{0};
};

// Folds the direction's delta into a new snapshot (written and mapped when the snapshot has a
// path). The caller holds the node table's write lock. On failure the snapshot is unchanged and
// the delta holds what it would hold had the freeze not started.
Status build_read_view_csr(DirectionState& dir, DenseNodeTable& nodes);

}  // namespace orvanel::graph
