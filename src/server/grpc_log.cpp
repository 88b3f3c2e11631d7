/*
 * Hands gRPC core's log lines to the logger and sets core's verbosity to match the filter, which
 * is read once, during the call.
 */
#include "server/grpc_log.h"

#include <grpc/support/log.h>

#include "core/log.h"

namespace orvanel::server {

namespace {

log::Level level_of(gpr_log_severity severity) {
    switch (severity) {
        case GPR_LOG_SEVERITY_DEBUG: return log::Level::Debug;
        case GPR_LOG_SEVERITY_INFO: return log::Level::Info;
        default: return log::Level::Error;
    }
}

void forward(gpr_log_func_args* args) {
    log::emit(level_of(args->severity), kGrpcLogTarget, args->message ? args->message : "");
}

}  // namespace

void route_grpc_core_log() {
    gpr_set_log_function(forward);
    // Tested from the most verbose level down: a filter that passes Debug must not settle for
    // Info. With neither enabled, core reports errors alone.
    gpr_log_severity least = GPR_LOG_SEVERITY_ERROR;
    if (log::enabled(log::Level::Debug, kGrpcLogTarget)) {
        least = GPR_LOG_SEVERITY_DEBUG;
    } else if (log::enabled(log::Level::Info, kGrpcLogTarget)) {
        least = GPR_LOG_SEVERITY_INFO;
    }
    gpr_set_log_verbosity(least);
}

}  // namespace orvanel::server
