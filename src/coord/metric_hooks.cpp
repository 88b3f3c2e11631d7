/*
 * Holds one atomic function pointer: install() overwrites it, and leases_expired() loads it once,
 * so the null test and the call see the same value.
 */
#include "coord/metric_hooks.h"

#include <atomic>

namespace orvanel::coord::metric_hooks {

namespace {
std::atomic<void (*)(uint64_t)> g_leases_expired{nullptr};
}

void install(Counters counters) {
    g_leases_expired.store(counters.leases_expired);
}

void leases_expired(uint64_t count) {
    if (auto hook = g_leases_expired.load()) hook(count);
}

}  // namespace orvanel::coord::metric_hooks
