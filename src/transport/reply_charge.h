// The reply bytes of one stream that its producer has made and its call has not sent yet (in the
// channel, waiting for room in it, or framed in the call's hand), charged to the request memory
// as they are made and given back as they go out: a client that reads nothing holds its streams'
// replies within the budget, like any request memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#include "core/request_memory.h"
#include "core/thread_annotations.h"

namespace orvanel::transport {

class ReplyCharge {
public:
    explicit ReplyCharge(RequestMemory& memory = RequestMemory::process()) : memory_(memory), held_(memory.empty()) {}
    ReplyCharge(const ReplyCharge&) = delete;
    ReplyCharge& operator=(const ReplyCharge&) = delete;

    // Room for reply bytes made ahead of a client that may not read them, a unary reply's as a
    // stream's items': spare room only (RequestMemory::take_spare). Replies never take what
    // waiting calls give up, nor the part kept free, which are for requests (and a request's own
    // decode asks them for room): replies their clients do not read would otherwise take each
    // other's room as fast as clients ask for them, and crowd requests out of what may be
    // promised beyond the budget.
    static std::optional<RequestMemory::Hold> take_room(RequestMemory& memory, size_t bytes) {
        return memory.take_spare(bytes);
    }
    // Charges `bytes` just made, so (take_room). False when the request memory has no room for
    // them: the stream is refused for good, and its producer stops.
    bool add(size_t bytes) EXCLUDES(mu_);
    // The same, out of `room` taken for them beforehand (what they leave of it goes back), and
    // from spare room past it. `read`: that room while they were read into it, at work until
    // the call has counted them (counted()).
    bool add(size_t bytes, RequestMemory::Hold room, RequestMemory::AtWork read = {}) EXCLUDES(mu_);
    // Its call has counted what is charged where the reclaim looks: the room read into is at
    // work no more.
    void counted() EXCLUDES(mu_);
    // Its producer waits for `bytes` of spare room before it makes more (0: it waits no more),
    // and `wake` resumes it when room is granted (below). Meanwhile the call holds its state
    // alone: where its client does not read, it gives that up to requests with work as calls
    // held back by their clients do; where it reads, the call takes room for it.
    void set_waiting(size_t bytes, std::move_only_function<void()> wake = {}) EXCLUDES(wait_mu_);
    bool waiting() const { return waiting_.load(std::memory_order_acquire) != 0; }
    size_t wanted() const { return waiting_.load(std::memory_order_acquire); }
    // Runs, on the thread that starts a wait, once each wait begins (once at once where one has
    // begun already): the call learns that its producer waits.
    void on_wait(std::move_only_function<void()> fn) EXCLUDES(wait_mu_);
    // Room taken for the waiting producer: it is woken, and its next take finds the room. The
    // room goes back where the producer waits no more.
    void grant(RequestMemory::Hold room) EXCLUDES(wait_mu_);
    std::optional<RequestMemory::Hold> take_granted() EXCLUDES(wait_mu_);
    // Gives back `bytes` the call has sent (at most what is charged); all of it when the stream
    // goes unsent. What was given back.
    size_t release(size_t bytes) EXCLUDES(mu_);
    bool refused() const { return refused_.load(std::memory_order_acquire); }
    // Made and not yet sent; read anywhere.
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    bool add_spare(size_t bytes) EXCLUDES(mu_);

    RequestMemory& memory_;
    // Taken before the request memory's own locks (a hold given back wakes its waits).
    Mutex mu_;
    RequestMemory::Hold held_ GUARDED_BY(mu_);
    RequestMemory::AtWork uncounted_ GUARDED_BY(mu_);
    std::atomic<bool> has_uncounted_{false};
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> refused_{false};
    std::atomic<size_t> waiting_{0};
    Mutex wait_mu_;  // held while the call is told of a wait (it posts to its connection)
    std::move_only_function<void()> wake_ GUARDED_BY(wait_mu_);
    std::move_only_function<void()> on_wait_ GUARDED_BY(wait_mu_);
    std::optional<RequestMemory::Hold> granted_ GUARDED_BY(wait_mu_);
};

}  // namespace orvanel::transport
