/*
 * Runs a callback gRPC server that hands its calls to one generic service. start creates the
 * service first, because the builder keeps only a raw pointer to it, then binds and learns the
 * port. Calls are served until shutdown or the destructor ends them, and wait blocks until that
 * has happened.
 */
#include "rpc/grpc_server.h"

#include <grpc/compression.h>
#include <grpcpp/resource_quota.h>

namespace orvanel::rpc {

Result<std::unique_ptr<GrpcServer>> GrpcServer::start(const ServerOptions& options,
                                                      std::shared_ptr<Dispatcher> dispatcher) {
    std::unique_ptr<GrpcServer> s(new GrpcServer());
    s->service_ = std::make_unique<GrpcService>(std::move(dispatcher));
    grpc::ServerBuilder builder;
    builder.AddListeningPort(options.bind, grpc::InsecureServerCredentials(), &s->port_);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // We check the 4 MiB request limit ourselves, to answer with our own status.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    grpc::ResourceQuota quota("orvanel");
    quota.Resize(options.resource_quota_bytes);
    builder.SetResourceQuota(quota);
    builder.RegisterCallbackGenericService(s->service_.get());
    s->server_ = builder.BuildAndStart();
    // A port still at 0 also means the bind failed. Returning here destroys s, so the destructor
    // must cope with a null server_.
    if (!s->server_ || s->port_ == 0) {
        return fail(EngineError::io(IoError{0, "failed to bind gRPC listener on " + options.bind +
                                                   ": address in use or not available"}));
    }
    return s;
}

GrpcServer::~GrpcServer() {
    // The deadline of now cancels calls still running, and Wait must return before service_ goes,
    // since those calls use it.
    if (server_) {
        server_->Shutdown(std::chrono::system_clock::now());
        server_->Wait();
    }
}

void GrpcServer::shutdown(std::chrono::milliseconds drain) {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + drain);
}

void GrpcServer::wait() {
    if (server_) server_->Wait();
}

}  // namespace orvanel::rpc
