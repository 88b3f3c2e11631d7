/*
 * Grants calls room from the request budget and decides whether a refused one may wait. Refused
 * work keeps its bytes in a separate share and arms a retry, which arms again if refused once
 * more. A head without room sits in a third share until a charge moves it into its call's room.
 */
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

bool CallAdmission::wait_for_room(WorkWait& wait, size_t bytes, rt::Task retry) {
    if (!wait.waiting_ && !wait.wait_.may_wait(memory_)) return false;
    if (wait.kept_.bytes() == 0) wait.kept_ = awaiting_.empty(client_);
    if (!wait.kept_.grow(bytes)) return false;
    // Only the first refusal arms a retry; later ones just add to the bytes kept.
    if (!wait.waiting_) {
        wait.waiting_ = true;
        wait.retry_.arm(memory_, std::move(retry));
    }
    return true;
}

bool CallAdmission::wait_on(WorkWait& wait, rt::Task retry) {
    if (!wait.wait_.may_wait(memory_)) return false;
    wait.retry_.arm(memory_, std::move(retry));
    return true;
}

bool CallAdmission::hold(HeldHead& head, size_t bytes, rt::Task retry) {
    // A repeated call must not count the head in its connection's room twice.
    if (head.bytes() != 0) return true;
    if (auto hold = held_heads_.take(bytes)) {
        head.hold_ = std::move(*hold);
        head.room_ = room_;
        room_->add(Waiting::kRequest, bytes);
        return true;
    }
    if (!head.wait_.may_wait(held_heads_)) return false;
    head.retry_.arm(held_heads_, std::move(retry));
    return true;
}

bool CallAdmission::charge(HeldHead& head, RequestMemory::Hold& room, size_t& uncharged, bool work) {
    auto taken = take(uncharged, work);
    // Nothing has changed yet, so the caller can try again with the same head.
    if (!taken) return false;
    room.merge(std::move(*taken));
    uncharged = 0;
    head = {};
    return true;
}

}  // namespace orvanel::transport
