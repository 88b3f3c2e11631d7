// gRPC statuses as the service produces them, with the metadata that travels beside them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvanel::transport {

enum class Code : uint8_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct RpcStatus {
    Code code = Code::Ok;
    std::string message;
    Metadata metadata;

    static RpcStatus make(Code code, std::string message) { return RpcStatus{code, std::move(message), {}}; }
    bool ok() const { return code == Code::Ok; }
};

// Header names that metadata never contributes to a reply head, trailers or status reply.
bool is_reserved_header(std::string_view name);

inline constexpr uint64_t kDecodeSizeLimit = 4194304;  // 4 MiB
// "Error, decoded message length too large: found {} bytes, the limit is: {} bytes"
RpcStatus decoded_too_large(uint64_t found, uint64_t limit = kDecodeSizeLimit);
RpcStatus missing_request_message();
// Unavailable "server is shutting down": a call that cannot start or go on because the
// runtime's lanes take no more work.
RpcStatus shutting_down();

}  // namespace orvanel::transport
