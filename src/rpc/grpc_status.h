// Conversions between our statuses and byte buffers and gRPC's own types.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <span>
#include <vector>

#include "rpc/status.h"

namespace orvanel::rpc {

std::vector<uint8_t> buffer_bytes(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer bytes_buffer(std::span<const uint8_t> bytes);
// The same without copying: the buffer holds `owner`, which keeps `bytes` alive, until gRPC
// has sent them.
grpc::ByteBuffer bytes_buffer(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);
// Adds the status's metadata (reserved names dropped) as trailers and builds the gRPC status.
grpc::Status finish_status(grpc::ServerContextBase& ctx, const RpcStatus& status);
void add_reply_metadata(grpc::ServerContextBase& ctx, const Metadata& metadata);
Metadata request_metadata(const grpc::ServerContextBase& ctx);

}  // namespace orvanel::rpc
