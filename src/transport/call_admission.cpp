#include "transport/call_admission.h"

namespace orvanel::transport {

// A call without work must not take the room that reclaimers give to requests with work.
std::optional<RequestMemory::Hold> CallAdmission::take(size_t bytes, bool work) {
    return work ? memory_.take(bytes) : memory_.take_free(bytes);
}

bool CallAdmission::grow(RequestMemory::Hold& room, size_t bytes, bool work) {
    return work ? room.grow(bytes) : room.grow_free(bytes);
}

// Taken with the share's reclaim: past it, the connection holding the most gives its oldest up.
std::optional<CallAdmission::HeldHead> CallAdmission::hold(size_t bytes) {
    auto hold = held_heads_.take(bytes);
    if (!hold) return std::nullopt;
    return HeldHead(std::move(*hold), room_);
}

bool CallAdmission::wait_for_share(ShareWait& wait, rt::Task retry) {
    if (!wait.wait.may_wait(held_heads_)) return false;
    wait.retry.arm(held_heads_, std::move(retry));
    return true;
}

}  // namespace orvanel::transport
