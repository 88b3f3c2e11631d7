/*
 * Checks a requested lease length and turns it into an absolute expiry in microseconds.
 */
#include "coord/lease.h"

#include <limits>

#include "core/saturating.h"

namespace orvanel::coord {

bool ttl_in_range(LeaseDuration ttl) {
    if (ttl.seconds < kMinLeaseTtl.seconds) return false;
    return ttl.seconds < kMaxLeaseTtl.seconds || (ttl.seconds == kMaxLeaseTtl.seconds && ttl.nanos == 0);
}

int64_t expiry_after(int64_t now, LeaseDuration duration) {
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // Clamped before the cast, since a larger unsigned value would turn negative and put the
    // expiry in the past.
    int64_t seconds = static_cast<int64_t>(duration.seconds > kMax ? kMax : duration.seconds);
    int64_t micros = saturating_add(saturating_mul(seconds, int64_t{1'000'000}), int64_t{duration.nanos / 1000});
    return saturating_add(now, micros);
}

}  // namespace orvanel::coord
