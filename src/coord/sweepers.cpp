/*
 * Each spawner reads the period once and hands the runtime a closure that owns a share of the
 * swept object, so the object lives as long as the closure does.
 */
#include "coord/sweepers.h"

#include <chrono>

#include "core/clock.h"

namespace orvanel::coord {

int64_t wall_clock_micros() {
    return unix_micros_now();
}

rt::TaskHandle spawn_lease_sweeper(rt::Runtime& runtime, std::shared_ptr<LeaseManager> leases, WallClock clock) {
    // Read before the capture below moves `leases` away.
    rt::Duration period = std::chrono::microseconds(leases->sweep_period_micros());
    return runtime.spawn_interval(period, period, rt::TickSchedule::Rate, rt::Lane::Cheap,
                                  [leases = std::move(leases), clock = std::move(clock)] { leases->sweep(clock()); });
}

rt::TaskHandle spawn_session_sweeper(rt::Runtime& runtime, std::shared_ptr<SessionRegistry> sessions, WallClock clock) {
    rt::Duration period = sessions->sweep_period();
    return runtime.spawn_interval(period, period, rt::TickSchedule::Rate, rt::Lane::Cheap,
                                  [sessions = std::move(sessions), clock = std::move(clock)] {
                                      int64_t now = clock();
                                      // The sweep takes unsigned time: a clock of -5 counts as 0
                                      // here, where a bare cast would wrap to 2^64 - 5.
                                      sessions->sweep(now < 0 ? 0 : static_cast<uint64_t>(now));
                                  });
}

}  // namespace orvanel::coord
