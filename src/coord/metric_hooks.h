// The counters that the coordination components raise. The metric set lives in a module
// above this one, so start-up installs its counters here; until it does, a raise counts
// nowhere.
#pragma once

#include <cstdint>

namespace orvanel::coord::metric_hooks {

struct Counters {
    // Leases removed by the sweep: orvanel_lease_released_total{trigger="expiry"} and
    // orvanel_lease_expired_total, each raised by `count`.
    void (*leases_expired)(uint64_t count) = nullptr;
};

// Called once at start-up, before any component runs.
void install(Counters counters);

void leases_expired(uint64_t count);

}  // namespace orvanel::coord::metric_hooks
