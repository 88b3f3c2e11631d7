#include "coord/lease.h"

#include <limits>

namespace orvanel::coord {

bool ttl_in_range(LeaseDuration ttl) {
    if (ttl.seconds < kMinLeaseTtl.seconds) return false;
    return ttl.seconds < kMaxLeaseTtl.seconds || (ttl.seconds == kMaxLeaseTtl.seconds && ttl.nanos == 0);
}

int64_t expiry_after(int64_t now, LeaseDuration duration) {
    __int128 at = static_cast<__int128>(now) + static_cast<__int128>(duration.seconds) * 1'000'000 + duration.nanos / 1000;
    if (at > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(at);
}

}  // namespace orvanel::coord
