// The call blocks: decodes each call's request, runs the matching Service operation where its
// lane says (in place for those that answer from memory at once, else on a worker lane) and
// encodes its reply.
// Handler-level concerns (principal, permission, engine) stay in the Service.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "rpc/dispatcher.h"
#include "rpc/service.h"
#include "rt/runtime.h"

namespace orvanel::rpc {

// Runs before the path is looked at; returns a refusal, or lets the call through (having
// stored the caller's principal in the context).
using Interceptor = std::function<std::optional<RpcStatus>(CallContext&)>;

class ServiceDispatcher final : public Dispatcher {
public:
    // Decoded requests are held within `memory`.
    ServiceDispatcher(std::shared_ptr<Service> service, rt::Runtime& runtime, Interceptor interceptor,
                      RequestMemory& memory = RequestMemory::process());

    std::optional<RpcStatus> intercept(CallContext& call) override;
    Decoded decode(Method method, std::span<const uint8_t> bytes) override;
    void call_unary(Method method, std::shared_ptr<CallContext> call, std::unique_ptr<DecodedMessage> request,
                    std::function<void(UnaryOutcome)> done) override;
    void call_server_stream(Method method, std::shared_ptr<CallContext> call, std::unique_ptr<DecodedMessage> request,
                            std::function<void(StreamOutcome)> done) override;
    void call_client_stream(Method method, std::shared_ptr<CallContext> call, RequestStream requests,
                            std::function<void(UnaryOutcome)> done) override;
    void call_bidi(Method method, std::shared_ptr<CallContext> call, RequestStream requests,
                   std::function<void(StreamOutcome)> done) override;

private:
    // Where this call's operation runs: the method's lane, or in place for a request that
    // costs less than the hand-over.
    static Lane lane_of(Method method, DecodedMessage& request);
    // Runs `task` for `call` on `lane`, or answers `fail` in its place: with the shutdown's status
    // when the lane refuses it, with Cancelled when the call was cancelled before it started.
    void run(Lane lane, const CallContext& call, rt::Task task, std::function<void(RpcStatus)> fail);

    std::shared_ptr<Service> service_;
    rt::Runtime& runtime_;
    Interceptor interceptor_;
    RequestMemory& memory_;
};

}  // namespace orvanel::rpc
