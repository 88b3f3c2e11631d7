// The body of the server process: command line, banner, log output, engine, serving, and the
// graceful shutdown that follows Ctrl-C.
#pragma once

#include <expected>

#include "rt/runtime.h"
#include "server/startup_error.h"

namespace orvanel::server {

inline constexpr const char* kLogTarget = "orvanel_server";

// Returns success only after the graceful shutdown; help, version and a bad command line end
// the process inside it.
std::expected<void, StartupError> async_main(int argc, char** argv, rt::Runtime& runtime);

}  // namespace orvanel::server
