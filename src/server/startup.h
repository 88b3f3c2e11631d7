// The body of the server process: command line, banner, log output, engine, serving, and the
// graceful shutdown that follows Ctrl-C or SIGTERM.
#pragma once

#include <expected>
#include <functional>

#include "handler/dependencies.h"
#include "rt/runtime.h"
#include "server/layers_config.h"
#include "server/startup_error.h"

namespace orvanel::server {

inline constexpr const char* kLogTarget = "orvanel_server";

// What a host program adds to the stock start-up: once the stock settings are built, it may
// fill the layers' fence and leader observer and the Handler's optional components. The stock
// server adds nothing.
using Attachments = std::function<void(ServerLayersConfig& layers, handler::Dependencies& attached)>;

// Returns success only after a graceful shutdown that wrote every file (an error after one that
// did not); help, version and a bad command line end the process inside it.
std::expected<void, StartupError> async_main(int argc, char** argv, rt::Runtime& runtime,
                                             const Attachments& attach = {});

}  // namespace orvanel::server
