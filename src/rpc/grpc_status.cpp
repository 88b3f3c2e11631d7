/*
 * Moves message bytes, metadata and statuses between this server's types and gRPC's. Incoming
 * buffers are flattened into one vector; outgoing bytes are either copied into a slice or lent to
 * gRPC together with their owner. Reserved header names are dropped on the way out, while request
 * metadata is passed on unfiltered.
 */
#include "rpc/grpc_status.h"

namespace orvanel::rpc {

std::vector<uint8_t> buffer_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<uint8_t> out;
    out.reserve(buffer.Length());
    std::vector<grpc::Slice> slices;
    (void)buffer.Dump(&slices);
    // A message may arrive in several slices: 3 bytes and then 5 become one run of 8, in order.
    for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
    return out;
}

grpc::ByteBuffer bytes_buffer(std::span<const uint8_t> bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer bytes_buffer(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    // The slice's destroy callback takes only a void pointer, so the owner sits in a
    // heap-allocated shared_ptr, deleted when the last reference to the slice goes.
    auto* held = new std::shared_ptr<const void>(std::move(owner));
    grpc::Slice slice(const_cast<uint8_t*>(bytes.data()), bytes.size(),
                      [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }, held);
    return grpc::ByteBuffer(&slice, 1);
}

grpc::Status finish_status(grpc::ServerContextBase& ctx, const RpcStatus& status) {
    for (const auto& [name, value] : status.metadata)
        if (!is_reserved_header(name)) ctx.AddTrailingMetadata(name, value);
    return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

void add_reply_metadata(grpc::ServerContextBase& ctx, const Metadata& metadata) {
    for (const auto& [name, value] : metadata)
        if (!is_reserved_header(name)) ctx.AddInitialMetadata(name, value);
}

Metadata request_metadata(const grpc::ServerContextBase& ctx) {
    Metadata out;
    // The keys and values are not null-terminated, hence the explicit sizes; a repeated key gives
    // one entry per value.
    for (const auto& [k, v] : ctx.client_metadata()) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return out;
}

}  // namespace orvanel::rpc
