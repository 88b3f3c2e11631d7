// Plain types shared by the transport and the dispatcher: call context, decoded requests, replies.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/principal.h"
#include "core/request_memory.h"
#include "core/shared_hold.h"
#include "rt/async.h"
#include "transport/status.h"

namespace orvanel::transport {

// Per-call state that travels from the interceptor to the handler operation.
struct CallContext {
    std::string path;
    Metadata metadata;                   // request headers (lower-case names), in arrival order
    std::optional<Principal> principal;  // set by the interceptor
    // Runs work with the call's connection: on its thread, in the batch that ends with its next
    // socket write; false (not run) once the connection is gone. Empty where no transport gave
    // one (in process, in tests).
    rt::Scheduler connection{};
    // Set by the transport once the caller has cancelled or gone away (null where no transport
    // gave one): work not yet started for the call is then not started.
    std::shared_ptr<std::atomic<bool>> cancelled{};
    // The request memory its handler holds for it on other threads (a bulk call's buffer): the
    // call counts it with its own, and takes it over when it gives its room up (null where no
    // transport gave one).
    std::shared_ptr<SharedHold> held{};
};

// A decoded request message; its concrete type is known only to the dispatcher.
struct DecodedMessage {
    virtual ~DecodedMessage() = default;
    size_t encoded_size = 0;  // the bytes it was decoded from, for callers that budget memory
    size_t memory_size = 0;   // what it holds in memory: itself and what its fields allocated
    // Its share of the request memory budget, given back when the message is dropped.
    RequestMemory::Hold memory;
};
using Decoded = std::variant<std::unique_ptr<DecodedMessage>, RpcStatus>;

struct UnaryReply {
    Metadata metadata;
    std::vector<uint8_t> message;  // encoded reply message
};
using UnaryOutcome = std::variant<UnaryReply, RpcStatus>;

}  // namespace orvanel::transport
