// Targets of the engine's log events.
#pragma once

namespace orvanel::engine {

inline constexpr const char* kEngineTarget = "orvanel_grpc::real_engine";
inline constexpr const char* kHnswTarget = "orvanel::hnsw";

}  // namespace orvanel::engine
