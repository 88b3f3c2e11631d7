#include "transport/reply_charge.h"

#include <algorithm>

namespace orvanel::transport {

// From spare room only: replies never take what waiting calls give up, nor the part kept free,
// which are for requests (and a request's own decode asks them for room). Streams that their
// clients do not read would otherwise take each other's room as fast as clients open them, and
// crowd requests out of what may be promised beyond the budget.
bool ReplyCharge::add(size_t bytes) {
    if (bytes == 0) return true;
    auto room = memory_.take_spare(bytes);
    if (!room) {
        refused_.store(true, std::memory_order_release);
        return false;
    }
    std::lock_guard lock(mu_);
    held_.merge(std::move(*room));
    bytes_.store(held_.bytes(), std::memory_order_relaxed);
    return true;
}

bool ReplyCharge::add(size_t bytes, RequestMemory::Hold room) {
    if (room.bytes() < bytes && !add(bytes - room.bytes())) return false;
    room.shrink_to(bytes);
    std::lock_guard lock(mu_);
    held_.merge(std::move(room));
    bytes_.store(held_.bytes(), std::memory_order_relaxed);
    return true;
}

size_t ReplyCharge::release(size_t bytes) {
    std::lock_guard lock(mu_);
    const size_t before = held_.bytes();
    held_.shrink_to(before - std::min(bytes, before));
    bytes_.store(held_.bytes(), std::memory_order_relaxed);
    return before - held_.bytes();
}

}  // namespace orvanel::transport
