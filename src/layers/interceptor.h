// The request interceptor: runs once per call under the service's prefix, before the path is
// routed. In this order: a debug event (authorization redacted), the rate limit, bearer-token
// authentication into a Principal stored in the call, and an audit event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "layers/audit_log.h"
#include "layers/rate_limiter.h"
#include "layers/token_store.h"
#include "rpc/service_dispatcher.h"
#include "transport/dispatcher_types.h"

namespace orvanel::layers {

inline constexpr const char* kInterceptorTarget = "orvanel_grpc::server_layers";

struct Authenticator {
    std::shared_ptr<const TokenStore> token_store;
    bool require_auth = false;  // a call without a bearer value is refused, not anonymous
};

struct InterceptorSettings {
    std::shared_ptr<const Authenticator> authenticator;
    std::shared_ptr<RateLimiter> rate_limiter;  // null: no rate limit
    std::shared_ptr<AuditLog> audit_log;        // null: no audit event
};

// The authorization value as the log may show it: "Bearer <redacted>" for "Bearer " and
// "bearer ", else the scheme word and " <redacted>", else "<redacted>" (no word before a
// blank or tab). No credential byte survives.
std::string redact_authorization(std::string_view value);

// Stores the caller's Principal in `call`, or refuses: ResourceExhausted from the rate limit,
// Unauthenticated "invalid bearer token" (a token the store does not hold, whatever
// require_auth says) or "missing bearer token" (no bearer value under require_auth).
std::optional<transport::RpcStatus> auth_interceptor(const InterceptorSettings& settings, transport::CallContext& call);

rpc::Interceptor make_interceptor(InterceptorSettings settings);

}  // namespace orvanel::layers
