// The action each method asks of the policy, on database "*". Every method that reads or
// changes data checks; only the connection and server-information methods check nothing.
#pragma once

#include <optional>

#include "layers/policy.h"
#include "rpc/method_table.h"

namespace orvanel::layers {

// None for the methods without the permission step.
std::optional<Action> permission_action(rpc::Method method);

}  // namespace orvanel::layers
