// What ends start-up: an engine error (opening the databases, binding the listener) or an
// option whose component this server does not have yet. Reported once, by the process entry.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "server/args.h"

namespace orvanel::server {

struct StartupError {
    std::string debug;  // names the kind of error and carries its message

    static StartupError from(const EngineError& error) { return StartupError{error.debug()}; }
    // Unsupported { option: "<option>", reason: "<reason>" }
    static StartupError unsupported(std::string_view option, std::string_view reason);
};

// The first option, in start-up order, whose component is not built (token store,
// authentication, policy, rate limiter, audit log); each is refused rather
// than silently ignored.
std::optional<StartupError> refuse_unbuilt_options(const Args& args);

}  // namespace orvanel::server
