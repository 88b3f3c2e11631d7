// The request layers' settings that start-up builds and hands to serve_grpc: what the
// interceptor runs with (token store, require-auth, rate limiter, audit log), what the Handler
// holds (protocol major, policy, leader fence), the split-brain audit and the descriptors the
// listener leaves to the metrics endpoint. Either engine is served with the same settings. The
// stock start-up sets no fence and no observer, so the audit never runs and the fence passes
// every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "coord/leader_fence.h"
#include "coord/split_brain_audit.h"
#include "layers/audit_log.h"
#include "layers/policy.h"
#include "layers/rate_limiter.h"
#include "layers/token_store.h"

namespace orvanel::server {

struct ServerLayersConfig {
    std::optional<uint32_t> protocol_major;  // absent: major 1 to Ping
    std::chrono::nanoseconds split_brain_audit_period = std::chrono::milliseconds(500);
    std::shared_ptr<const layers::TokenStore> token_store;  // absent: an empty in-memory store
    std::shared_ptr<const layers::Policy> policy;           // absent: no permission check
    std::shared_ptr<layers::RateLimiter> rate_limiter;      // absent: no rate limit
    std::shared_ptr<layers::AuditLog> audit_log;            // absent: no audit event
    // Given to the Handler's leader-fence slot and to the split-brain audit.
    std::shared_ptr<coord::FenceState> fence_state;
    // The split-brain audit runs only when both it and the fence are present.
    std::shared_ptr<coord::LeaderObserver> leader_observer;
    bool require_auth = false;
    // Descriptors that the gRPC connections leave free beyond the databases' share: the metrics
    // endpoint's connections, when it is bound.
    size_t descriptors_kept_back = 0;
};

}  // namespace orvanel::server
