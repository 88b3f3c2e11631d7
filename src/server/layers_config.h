// The request layers' settings that start-up builds and hands to serve_grpc. Only the leader
// fence and the split-brain audit are here so far; the stock start-up sets neither, so the
// audit never runs and the fence passes every call.
#pragma once

#include <chrono>
#include <memory>

#include "coord/audit.h"
#include "coord/fence.h"

namespace orvanel::server {

struct ServerLayersConfig {
    std::chrono::nanoseconds split_brain_audit_period = std::chrono::milliseconds(500);
    // Given to the Handler's leader-fence slot and to the audit.
    std::shared_ptr<coord::FenceState> fence_state;
    // The audit runs only when both it and the fence are present.
    std::shared_ptr<coord::LeaderObserver> leader_observer;
};

}  // namespace orvanel::server
