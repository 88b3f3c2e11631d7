#include "server/serve.h"

#include <chrono>

#include "coord/sweepers.h"
#include "handler/handler.h"
#include "layers/metric_set.h"
#include "rpc/grpc_server.h"
#include "rpc/service_dispatcher.h"

namespace orvanel::server {

namespace {

// Long enough for a commit's fsync under load; a call still running then is cancelled.
constexpr std::chrono::milliseconds kDrainGrace{10'000};

}  // namespace

Status serve_grpc(std::shared_ptr<engine::Engine> engine, const SocketAddress& bind, rt::Runtime& runtime,
                  std::shared_future<void> ctrl_c, ServerLayersConfig layers, handler::Components components) {
    // The second of start-up's two calls: from here on every pre-declared histogram series
    // shows two observations.
    layers::metrics_init();
    // Each of these stops when this function returns.
    rt::TaskHandle lease_sweeper, session_sweeper;
    if (components.lease_manager) lease_sweeper = coord::spawn_lease_sweeper(runtime, components.lease_manager);
    if (components.session_registry)
        session_sweeper = coord::spawn_session_sweeper(runtime, components.session_registry);
    coord::SplitBrainAudit audit;
    if (layers.fence_state && layers.leader_observer)
        audit = coord::spawn_split_brain_audit(runtime, layers.leader_observer, layers.fence_state,
                                               layers.split_brain_audit_period);
    auto handler = std::make_shared<handler::Handler>(std::move(engine), std::nullopt, nullptr, std::move(components),
                                                      layers.fence_state);
    handler->use_runtime(runtime);
    // InsertStream's per-call tasks block on their request streams: the elastic lane.
    handler->attach_spawner([&runtime](rt::Task task) { return runtime.post(rt::Lane::Blocking, std::move(task)); });
    auto dispatcher = std::make_shared<rpc::ServiceDispatcher>(std::move(handler), runtime, rpc::Interceptor{});
    rpc::ServerOptions options;
    options.bind = bind.to_string();
    ORVANEL_ASSIGN(auto server, rpc::GrpcServer::start(options, std::move(dispatcher)));
    ctrl_c.wait();
    server->shutdown(kDrainGrace);
    server->wait();
    return {};
}

}  // namespace orvanel::server
