// The timers that keep the lease manager and the session registry bounded: the lease sweep
// runs once per wheel tick, the session sweep once per its period. The clock is a parameter
// so tests can drive both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "coord/lease_manager.h"
#include "coord/sessions.h"
#include "rt/runtime.h"

namespace orvanel::coord {

// Wall-clock microseconds since the Unix epoch.
using WallClock = std::function<int64_t()>;
int64_t wall_clock_micros();

rt::TaskHandle spawn_lease_sweeper(rt::Runtime& runtime, std::shared_ptr<LeaseManager> leases,
                                   WallClock clock = wall_clock_micros);
rt::TaskHandle spawn_session_sweeper(rt::Runtime& runtime, std::shared_ptr<SessionRegistry> sessions,
                                     WallClock clock = wall_clock_micros);

}  // namespace orvanel::coord
