/*
 * Passes counter raises on to one process-wide hook, held in an atomic.
 */
#include "core/storage_metrics.h"

#include <atomic>

namespace orvanel::storage_metrics {

namespace {
std::atomic<Raise> g_raise{nullptr};
}

void install(Raise raise) {
    g_raise.store(raise, std::memory_order_release);
}

void raise(Counter counter, uint64_t by) {
    // Loaded once, so an uninstall after the test cannot make this call null.
    if (auto hook = g_raise.load(std::memory_order_acquire)) hook(counter, by);
}

}  // namespace orvanel::storage_metrics
