/*
 * Tracks a stream's charged reply bytes and its producer's wait for room as two states, each under
 * its own mutex, with atomics mirroring them for lock-free reads. Charges merge into held_ and
 * release shrinks it. A wait runs from set_waiting, which tells the call through on_wait_, to
 * grant, which parks the room in granted_ and wakes the producer, to take_granted, which ends the
 * wait. Wakes run after wait_mu_ is unlocked, since a producer resumed inside one may call
 * straight back in.
 */
#include "transport/reply_charge.h"

#include <algorithm>

namespace orvanel::transport {

bool ReplyCharge::add(size_t bytes) {
    return add_spare(bytes);
}

bool ReplyCharge::add_spare(size_t bytes) {
    if (bytes == 0) return true;
    auto room = take_room(memory_, bytes);
    if (!room) {
        refused_.store(true, std::memory_order_release);
        return false;
    }
    Lock lock(mu_);
    held_.merge(std::move(*room));
    bytes_.store(held_.bytes(), std::memory_order_relaxed);
    return true;
}

bool ReplyCharge::add(size_t bytes, RequestMemory::Hold room, RequestMemory::AtWork read) {
    // Only the shortfall is taken as spare room, before mu_ is locked here because add_spare locks
    // it too: for 100 bytes with a room of 60, add_spare charges 40 and the 60 merge below. If the
    // 40 are refused, nothing is charged.
    if (room.bytes() < bytes && !add_spare(bytes - room.bytes())) return false;
    room.shrink_to(bytes);
    Lock lock(mu_);
    held_.merge(std::move(room));
    if (read.bytes() != 0) {
        uncounted_.merge(std::move(read));
        has_uncounted_.store(true, std::memory_order_release);
    }
    bytes_.store(held_.bytes(), std::memory_order_relaxed);
    return true;
}

// The call is told under the lock: it only posts to its connection, and grants from there.
void ReplyCharge::set_waiting(size_t bytes, std::move_only_function<void()> wake) {
    std::move_only_function<void()> dropped;  // an earlier wait's: dropped outside the lock
    std::move_only_function<void()> woken;
    std::optional<RequestMemory::Hold> unused;
    {
        Lock lock(wait_mu_);
        waiting_.store(bytes, std::memory_order_release);
        dropped = std::exchange(wake_, std::move(wake));
        if (bytes == 0) {
            unused = std::exchange(granted_, std::nullopt);  // not taken: it goes back
        } else if (granted_) {
            woken = std::exchange(wake_, {});  // granted since the producer last looked
        } else if (on_wait_) {
            on_wait_();
        }
    }
    if (woken) woken();
}

void ReplyCharge::on_wait(std::move_only_function<void()> fn) {
    Lock lock(wait_mu_);
    on_wait_ = std::move(fn);
    // A wait begun before the callback was installed is reported now, unless its room is already
    // granted.
    if (waiting_.load(std::memory_order_relaxed) != 0 && !granted_) on_wait_();
}

void ReplyCharge::grant(RequestMemory::Hold room) {
    std::move_only_function<void()> wake;
    {
        Lock lock(wait_mu_);
        if (waiting_.load(std::memory_order_relaxed) == 0 || granted_) return;  // dropped: it goes back
        granted_ = std::move(room);
        wake = std::exchange(wake_, {});
    }
    if (wake) wake();
}

std::optional<RequestMemory::Hold> ReplyCharge::take_granted() {
    Lock lock(wait_mu_);
    auto room = std::exchange(granted_, std::nullopt);
    // Finding no room leaves the wait standing, so a later grant is still accepted.
    if (room) waiting_.store(0, std::memory_order_release);
    return room;
}

void ReplyCharge::counted() {
    if (!has_uncounted_.load(std::memory_order_acquire)) return;
    RequestMemory::AtWork done;
    {
        Lock lock(mu_);
        done = std::move(uncounted_);
        has_uncounted_.store(false, std::memory_order_relaxed);
    }
}

size_t ReplyCharge::release(size_t bytes) {
    RequestMemory::AtWork done;  // let go of with what it was read into, after the lock
    Lock lock(mu_);
    if (bytes == SIZE_MAX) {
        done = std::move(uncounted_);
        has_uncounted_.store(false, std::memory_order_relaxed);
    }
    const size_t before = held_.bytes();
    // The clamp keeps the subtraction from wrapping: with 300 charged, releasing 500 shrinks to 0
    // and returns 300.
    held_.shrink_to(before - std::min(bytes, before));
    bytes_.store(held_.bytes(), std::memory_order_relaxed);
    return before - held_.bytes();
}

}  // namespace orvanel::transport
