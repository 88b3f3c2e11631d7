// The call blocks: decodes each call's request, runs the matching Service operation where its
// lane says (in place for those that answer from memory at once, else on a worker lane) and
// encodes its reply.
// Handler-level concerns (principal, permission, engine) stay in the Service.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "rpc/service.h"
#include "rt/runtime.h"
#include "transport/dispatcher.h"

namespace orvanel::rpc {

// Runs before the path is looked at; returns a refusal, or lets the call through (having
// stored the caller's principal in the context).
using Interceptor = std::function<std::optional<transport::RpcStatus>(transport::CallContext&)>;

class ServiceDispatcher final : public transport::Dispatcher {
public:
    // Decoded requests are held within `memory`.
    ServiceDispatcher(std::shared_ptr<Service> service, rt::Runtime& runtime, Interceptor interceptor,
                      RequestMemory& memory = RequestMemory::process());

    bool serves(std::string_view path) const override;
    std::optional<transport::RpcStatus> intercept(transport::CallContext& call) override;
    std::optional<transport::Route> route(std::string_view path) const override;
    transport::Decoded decode(transport::Route route, std::span<const uint8_t> bytes) override;
    void call_unary(transport::Route route, std::shared_ptr<transport::CallContext> call,
                    std::unique_ptr<transport::DecodedMessage> request,
                    std::function<void(transport::UnaryOutcome)> done) override;
    void call_server_stream(transport::Route route, std::shared_ptr<transport::CallContext> call,
                            std::unique_ptr<transport::DecodedMessage> request,
                            std::function<void(transport::StreamOutcome)> done) override;
    void call_client_stream(transport::Route route, std::shared_ptr<transport::CallContext> call,
                            transport::RequestStream requests,
                            std::function<void(transport::UnaryOutcome)> done) override;
    void call_bidi(transport::Route route, std::shared_ptr<transport::CallContext> call,
                   transport::RequestStream requests, std::function<void(transport::StreamOutcome)> done) override;

private:
    // Where this call's operation runs: the method's lane, or in place for a request that
    // costs less than the hand-over.
    static Lane lane_of(Method method, transport::DecodedMessage& request);
    // Runs `task` for `call` on `lane`, or answers `fail` in its place: with the shutdown's status
    // when the lane refuses it, with Cancelled when the call was cancelled before it started.
    void run(Lane lane, const transport::CallContext& call, rt::Task task,
             std::function<void(transport::RpcStatus)> fail);

    std::shared_ptr<Service> service_;
    rt::Runtime& runtime_;
    Interceptor interceptor_;
    RequestMemory& memory_;
};

}  // namespace orvanel::rpc
