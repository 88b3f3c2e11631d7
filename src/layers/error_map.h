// The one map from engine errors to gRPC statuses: the code follows the variant alone and
// the message is the error's display text, whole.
#pragma once

#include "core/error.h"
#include "transport/status.h"

namespace orvanel::layers {

transport::RpcStatus engine_error_to_status(const EngineError& error);

}  // namespace orvanel::layers
