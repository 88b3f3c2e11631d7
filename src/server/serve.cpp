#include "server/serve.h"

#include <chrono>

#include "coord/sweepers.h"
#include "handler/handler.h"
#include "layers/interceptor.h"
#include "layers/metric_set.h"
#include "rpc/service_dispatcher.h"
#include "server/descriptor_room.h"
#include "transport/h2_server.h"

namespace orvanel::server {

namespace {

// Long enough for a commit's fsync under load; a connection still open then is closed (its
// calls cancelled), and the operations already running are still waited for.
constexpr std::chrono::milliseconds kDrainGrace{10'000};

layers::InterceptorSettings interceptor_settings(const ServerLayersConfig& config) {
    std::shared_ptr<const layers::TokenStore> store = config.token_store;
    if (!store) store = std::make_shared<layers::InMemoryTokenStore>();
    return layers::InterceptorSettings{
        std::make_shared<const layers::Authenticator>(layers::Authenticator{std::move(store), config.require_auth}),
        config.rate_limiter, config.audit_log};
}

}  // namespace

Status serve_grpc(std::shared_ptr<engine::Engine> engine, const SocketAddress& bind, rt::Runtime& runtime,
                  std::shared_future<void> ctrl_c, ServerLayersConfig config, handler::Dependencies attached) {
    // The second of start-up's two calls: from here on every pre-declared histogram series
    // shows two observations.
    layers::metrics_init();
    // Each of these stops when this function returns.
    rt::TaskHandle lease_sweeper, session_sweeper;
    if (attached.lease_manager) lease_sweeper = coord::spawn_lease_sweeper(runtime, attached.lease_manager);
    if (attached.session_registry) session_sweeper = coord::spawn_session_sweeper(runtime, attached.session_registry);
    coord::SplitBrainAudit audit;
    if (config.fence_state && config.leader_observer)
        audit = coord::spawn_split_brain_audit(runtime, config.leader_observer, config.fence_state,
                                               config.split_brain_audit_period);
    attached.engine = std::move(engine);
    attached.protocol_major = config.protocol_major;
    attached.policy = config.policy;
    attached.fence = config.fence_state;
    attached.runtime = &runtime;
    auto handler = std::make_shared<handler::Handler>(std::move(attached));
    auto dispatcher = std::make_shared<rpc::ServiceDispatcher>(std::move(handler), runtime,
                                                               layers::make_interceptor(interceptor_settings(config)));
    transport::ServerOptions options;
    options.bind = bind.to_string();
    // Counted once the databases are open: what stays free is for their new files and the rest.
    options.limits.max_connections =
        connections_within_descriptors(options.limits.max_connections, config.descriptors_kept_back);
    ORVANEL_ASSIGN(auto server, transport::H2Server::start(options, std::move(dispatcher), runtime.io_contexts()));
    // Stop: GOAWAY, no new calls, running calls finish (subscriptions end at once), then the
    // caller closes the databases.
    ctrl_c.wait();
    server->shutdown(kDrainGrace);
    server->wait();
    return {};
}

}  // namespace orvanel::server
