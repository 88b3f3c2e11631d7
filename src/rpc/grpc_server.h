// The gRPC listener: builds the server around the generic service with our limits.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "rpc/grpc_service.h"

namespace orvanel::rpc {

struct ServerOptions {
    std::string bind;  // "0.0.0.0:50051", "[::1]:0"
    // Memory gRPC may hold for messages in flight: core buffers a whole message before we
    // can refuse it, so this bounds concurrent calls × 4 MiB.
    size_t resource_quota_bytes = size_t{1} << 30;
};

class GrpcServer {
public:
    // Binds and starts serving; fails when the address cannot be bound (port reuse is off,
    // so an address in use is an error).
    static Result<std::unique_ptr<GrpcServer>> start(const ServerOptions& options,
                                                     std::shared_ptr<Dispatcher> dispatcher);
    ~GrpcServer();

    int port() const { return port_; }
    GrpcService& service() { return *service_; }
    // Stops accepting and waits up to `drain` for running calls, then cancels the rest.
    void shutdown(std::chrono::milliseconds drain);
    void wait();

private:
    GrpcServer() = default;
    std::unique_ptr<GrpcService> service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

}  // namespace orvanel::rpc
