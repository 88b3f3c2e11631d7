// gRPC core writes its own log lines to standard error unless told otherwise: route them
// into our logger so that standard output stays one JSON object per line.
#pragma once

namespace orvanel::server {

inline constexpr const char* kGrpcLogTarget = "grpc";

// Installs the routing; core then produces only the levels our filter lets through for
// the target "grpc". Call after the log output is installed.
void route_grpc_core_log();

}  // namespace orvanel::server
