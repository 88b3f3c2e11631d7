// What ends start-up: an I/O error (token file, policy file, a listener, the data folder's
// lock, stop signals that cannot be watched) or an engine error (opening the databases); also a
// graceful shutdown that could not write every file. Reported once, by the process entry.
#pragma once

#include <string>

#include "core/error.h"

namespace orvanel::server {

struct StartupError {
    std::string debug;  // names the kind of error and carries its message

    static StartupError from(const EngineError& error) { return StartupError{error.debug()}; }
};

}  // namespace orvanel::server
