// The one generic callback service: every path under the server reaches it as raw bytes;
// it runs the interceptor, routes by exact path and drives one reactor per call.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <memory>

#include "rpc/dispatcher.h"

namespace orvanel::rpc {

class GrpcService final : public grpc::CallbackGenericService {
public:
    explicit GrpcService(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

    Dispatcher& dispatcher() { return *dispatcher_; }
    // Calls whose reactor has not yet been released (for leak checks and draining).
    int live_calls() const { return live_.load(); }
    void call_started() { live_.fetch_add(1); }
    void call_ended() { live_.fetch_sub(1); }

private:
    std::shared_ptr<Dispatcher> dispatcher_;
    std::atomic<int> live_{0};
};

}  // namespace orvanel::rpc
