// The checks that the lease and session RPCs make of their requests: the session id, the lease's
// intent kind and the parent intent id. Each refusal is a text answered with InvalidArgument.
#pragma once

#include <cstdint>
#include <optional>

#include "api/common.h"
#include "api/replies_bytes.h"
#include "coord/lease.h"
#include "wire/messages.h"

namespace orvanel::api {

// Exactly 16 bytes, else "session_id must be 16 bytes".
Converted<coord::SessionId> session_id_from_wire(const Bytes& bytes);
// The nested Intent's number (absent counts as 0): "intent_kind required" without the message,
// "unknown intent discriminant <n>" (unsigned) outside 1 to 9.
Converted<uint8_t> lease_intent_kind(const std::optional<wire::Intent>& intent_kind);
// Empty is none; 16 bytes are read most significant byte first (the order leases echo it in);
// else "parent_intent_ulid must be 16 bytes".
Converted<std::optional<U128>> parent_intent_from_wire(const Bytes& bytes);

}  // namespace orvanel::api
