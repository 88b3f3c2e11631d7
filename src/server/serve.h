// Serving the service over the engine until Ctrl-C, then draining the running calls.
#pragma once

#include <future>
#include <memory>

#include "core/error.h"
#include "engine/engine.h"
#include "handler/dependencies.h"
#include "rt/runtime.h"
#include "server/layers_config.h"
#include "server/socket_address.h"

namespace orvanel::server {

// Binds `bind` (an address in use is an error) and serves until `ctrl_c` is ready; then
// stops accepting, lets running calls finish (cancelling those still running after a grace
// period) and returns success. Returns at once with the error when the listener cannot be set up.
// Every call under the service's prefix passes the interceptor built from `config` first.
// `attached`: the optional components the Handler gets; the engine, the settings `config` holds
// for the Handler and the runtime are filled in here. The attached components are
// swept while serving, and the split-brain audit runs while both the fence and the leader
// observer are set.
Status serve_grpc(std::shared_ptr<engine::Engine> engine, const SocketAddress& bind, rt::Runtime& runtime,
                  std::shared_future<void> ctrl_c, ServerLayersConfig config = {}, handler::Dependencies attached = {});

}  // namespace orvanel::server
