// How a refusal of the conflict registry reaches the caller.
#pragma once

#include "episode/conflict.h"
#include "rpc/service.h"

namespace orvanel::handler {

// NotFound: NotFound "conflict <id> not found" with the id in plain decimal. Every other
// refusal: FailedPrecondition with the refusal's own text.
transport::RpcStatus conflict_error_to_status(episode::ConflictError error);

}  // namespace orvanel::handler
