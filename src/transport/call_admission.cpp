#include "transport/call_admission.h"

namespace orvanel::transport {

// A call without work must not take the room that reclaimers give to requests with work.
std::optional<RequestMemory::Hold> CallAdmission::take(size_t bytes, bool work) {
    RequestMemory::Hold room = memory_.empty();
    if (!grow(room, bytes, work)) return std::nullopt;
    return room;
}

bool CallAdmission::grow(RequestMemory::Hold& room, size_t bytes, bool work) {
    return work ? room.grow_at_once(bytes) : room.grow_free(bytes);
}

bool CallAdmission::await(PromisedRoomWait& wait, RequestMemory::Hold& kept, size_t bytes) {
    return wait.may_wait(memory_) && keep(kept, bytes);
}

bool CallAdmission::keep(RequestMemory::Hold& kept, size_t bytes) {
    if (kept.bytes() == 0) kept = awaiting_.empty();
    return kept.grow_free(bytes);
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
