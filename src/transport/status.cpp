/*
 * Builds the fixed-wording statuses that calls end with, and picks out the header names kept from
 * metadata.
 */
#include "transport/status.h"

#include <algorithm>

namespace orvanel::transport {

bool is_reserved_header(std::string_view name) {
    static constexpr std::string_view kReserved[] = {"te",           "user-agent",        "content-type",
                                                     "grpc-message", "grpc-message-type", "grpc-status"};
    // The match is exact, case included: "te" is found, "TE" is not, so names must come in lower
    // case.
    return std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

RpcStatus decoded_too_large(uint64_t found, uint64_t limit) {
    // Nothing is compared here; the caller decides that the limit was passed.
    return RpcStatus::make(Code::OutOfRange, "Error, decoded message length too large: found " + std::to_string(found) +
                                                 " bytes, the limit is: " + std::to_string(limit) + " bytes");
}

RpcStatus missing_request_message() {
    return RpcStatus::make(Code::Internal, "Missing request message.");
}

RpcStatus shutting_down() {
    return RpcStatus::make(Code::Unavailable, "server is shutting down");
}

}  // namespace orvanel::transport
