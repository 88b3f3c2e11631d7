// Names shared by the checkpoint and the open.
#pragma once

namespace orvanel::store {

// Target of the open's and the checkpoint's events.
inline constexpr const char* kWalTarget = "orvanel_grpc::real_engine::wal";

}  // namespace orvanel::store
