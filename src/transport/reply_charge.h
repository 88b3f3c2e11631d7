// The reply bytes of one stream that its producer has made and its call has not sent yet (in the
// channel, waiting for room in it, or framed in the call's hand), charged to the request memory
// as they are made and given back as they go out: a client that reads nothing holds its streams'
// replies within the budget, like any request memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "core/request_memory.h"

namespace orvanel::transport {

class ReplyCharge {
public:
    explicit ReplyCharge(RequestMemory& memory = RequestMemory::process()) : memory_(memory), held_(memory.empty()) {}
    ReplyCharge(const ReplyCharge&) = delete;
    ReplyCharge& operator=(const ReplyCharge&) = delete;

    // Charges `bytes` just made, from spare room (RequestMemory::take_spare). False when the
    // request memory has none: the stream is refused for good, and its producer stops.
    bool add(size_t bytes);
    // The same, out of `room` taken for them beforehand (what they leave of it goes back), and
    // from spare room past it.
    bool add(size_t bytes, RequestMemory::Hold room);
    // Its producer waits for spare room before it makes more: the call holds its state alone,
    // and gives it up to requests with work as calls held back by their clients do.
    void set_waiting(bool waiting) { waiting_.store(waiting, std::memory_order_release); }
    bool waiting() const { return waiting_.load(std::memory_order_acquire); }
    // Gives back `bytes` the call has sent (at most what is charged); all of it when the stream
    // goes unsent. What was given back.
    size_t release(size_t bytes);
    bool refused() const { return refused_.load(std::memory_order_acquire); }
    // Made and not yet sent; read anywhere.
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    RequestMemory& memory_;
    std::mutex mu_;  // guards held_
    RequestMemory::Hold held_;
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> refused_{false};
    std::atomic<bool> waiting_{false};
};

}  // namespace orvanel::transport
