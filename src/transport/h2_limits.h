// What one server allows its clients, and the state its connections share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/request_memory.h"
#include "core/thread_annotations.h"
#include "transport/answered_calls.h"
#include "transport/awaiting_share.h"
#include "transport/dispatcher.h"
#include "transport/idle_room.h"
#include "transport/refusal_pace.h"
#include "transport/unsettled_heads.h"

namespace orvanel::transport {

struct H2Limits {
    uint32_t max_concurrent_streams = 1024;      // per connection, announced in SETTINGS
    uint32_t max_header_list_bytes = 16 * 1024;  // names + values + 32 per field, per header block
    int32_t stream_window = 1 << 20;             // receive window of one call
    int32_t connection_window = 64 << 20;        // receive window of one connection
    // Past it a connection holding no call with work gives way to a new one (the server's start
    // lowers it to what the open-file limit leaves room for: server::connections_within_descriptors).
    size_t max_connections = 4096;
    // Heads without room a connection keeps undecided at once, their fields uncharged (a client
    // opening many calls at once opens some tens): past them a head is refused as soon as it is in.
    size_t most_undecided_heads = 128;
    // A connection with no call open this long is closed (GOAWAY first).
    std::chrono::milliseconds idle_timeout{5 * 60 * 1000};
    // A call that waits this long for its client (for the rest of its request head, the rest of
    // a request message, or room in the client's window to send its reply) and gets nothing is
    // ended. A request stream between whole messages waits as long as its client likes.
    std::chrono::milliseconds call_idle_timeout{60 * 1000};
    // A call that takes one request message and waits this long for it (any of it, the rest of
    // it, or the end of the request after it) with nothing received, its connection quiet too
    // (no request bytes in, none of the server's out), is ended: until then it holds its share
    // of the request memory with nothing to do. The pace of a message that keeps coming ends
    // nothing: calls holding one in part give up their room when a request with work needs it
    // (IdleRooms).
    std::chrono::milliseconds request_wait{5 * 1000};
    // PING, SETTINGS, empty DATA and RST_STREAM frames each: a burst, then this many per second.
    uint32_t control_frame_burst = 1000;
    uint32_t control_frames_per_second = 100;
    // Calls refused for want of request memory (and held heads taken back, and calls given up to
    // requests with work): past each connection's own burst (the above), all connections
    // together, a burst and then so many per second.
    uint32_t refused_calls_burst = 1000;
    uint32_t refused_calls_per_second = 1000;
};

// Shared by the server and every connection and call it runs; outlives them all.
class H2Shared {
public:
    H2Shared(std::shared_ptr<Dispatcher> dispatcher, H2Limits limits, RequestMemory& memory)
        : dispatcher_(std::move(dispatcher)),
          limits_(limits),
          memory_(memory),
          endless_share_(memory.parts().subscriptions()),
          held_heads_(memory.parts().held_heads()),
          awaiting_promise_(memory.parts().awaiting_promise(), memory.parts().awaiting_kept_for_others()),
          answered_calls_(memory.parts().answered_calls()),
          idle_rooms_(memory),
          held_head_rooms_(held_heads_),
          unsettled_heads_(2 * size_t(limits_.max_concurrent_streams)),
          refusals_(limits_.refused_calls_burst, limits_.refused_calls_per_second) {
        held_heads_.add_reclaimer(&held_head_rooms_);
    }
    ~H2Shared() {
        held_heads_.remove_reclaimer(&held_head_rooms_);
        held_head_rooms_.detach();
    }
    H2Shared(const H2Shared&) = delete;
    H2Shared& operator=(const H2Shared&) = delete;

    Dispatcher& dispatcher() { return *dispatcher_; }
    const H2Limits& limits() const { return limits_; }
    // Where the state of every open call is charged: a call that does not fit is refused.
    // Request bytes received and not yet decoded are charged there too.
    RequestMemory& memory() { return memory_; }
    // The part of it that calls whose reply streams never end (subscriptions) may hold, beside
    // it: they have nothing to give up, and must not take the room of requests with work.
    RequestMemory& endless_share() { return endless_share_; }
    // What heads without room keep uncharged while they wait for their requests' first bytes, for
    // the whole server (CallAdmission::hold): a client that sends heads alone gets no more.
    RequestMemory& held_heads() { return held_heads_; }
    // Request bytes kept uncharged while the takes for them wait for promised room, for the whole
    // server, counted by client (CallAdmission::wait_for_room).
    AwaitingShare& awaiting_share() { return awaiting_promise_; }
    RequestMemory& awaiting_promise() { return awaiting_promise_.memory(); }
    // Calls answered for want of room whose objects stay until their answers have gone out.
    AnsweredCalls& answered_calls() { return answered_calls_; }
    // The connections' held heads, which give their share up to newer heads when it is full: those
    // of the connection holding the most first, its oldest first.
    IdleRooms& held_head_rooms() { return held_head_rooms_; }
    // The calls each client opened on connections that have not acknowledged the settings: two
    // connections' worth at most.
    UnsettledHeads& unsettled_heads() { return unsettled_heads_; }
    // The connections' calls waiting on their clients, which give their room to calls with work.
    IdleRooms& idle_rooms() { return idle_rooms_; }
    // What connections past their own burst of refused calls pay into together.
    RefusalPace& refusals() { return refusals_; }

    // Operations handed to the dispatcher that have not answered yet (also those of calls
    // that were abandoned): the server's stop waits for them.
    void operation_started() EXCLUDES(mu_) {
        Lock lock(mu_);
        ++operations_;
    }
    void operation_ended() EXCLUDES(mu_) {
        Lock lock(mu_);
        if (--operations_ == 0) cv_.notify_all();
    }
    size_t operations() const EXCLUDES(mu_) {
        Lock lock(mu_);
        return operations_;
    }
    bool try_add_connection() EXCLUDES(mu_) {
        Lock lock(mu_);
        if (connections_ >= limits_.max_connections) return false;
        ++connections_;
        return true;
    }
    // One in place of a connection that gave way to it and closes.
    void add_connection() EXCLUDES(mu_) {
        Lock lock(mu_);
        ++connections_;
    }
    void connection_closed() EXCLUDES(mu_) {
        Lock lock(mu_);
        if (--connections_ == 0) cv_.notify_all();
    }
    size_t connections() const EXCLUDES(mu_) {
        Lock lock(mu_);
        return connections_;
    }
    // Waits until no connection is open, or `until` passes: false then.
    bool wait_connections(std::chrono::steady_clock::time_point until) EXCLUDES(mu_) {
        Lock lock(mu_);
        while (connections_ != 0)
            if (!cv_.wait_until(mu_, until)) return connections_ == 0;
        return true;
    }
    void wait_operations() EXCLUDES(mu_) {
        Lock lock(mu_);
        while (operations_ != 0) cv_.wait(mu_);
    }
    // GrpcCall objects alive: every one is gone once its connection has closed.
    void call_created() {
        calls_.fetch_add(1, std::memory_order_relaxed);
        calls_created_.fetch_add(1, std::memory_order_relaxed);
    }
    void call_destroyed() { calls_.fetch_sub(1, std::memory_order_relaxed); }
    size_t live_calls() const { return calls_.load(std::memory_order_relaxed); }
    uint64_t calls_created() const { return calls_created_.load(std::memory_order_relaxed); }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    void set_stopping() { stopping_.store(true, std::memory_order_release); }

private:
    std::shared_ptr<Dispatcher> dispatcher_;
    const H2Limits limits_;
    RequestMemory& memory_;
    RequestMemory endless_share_;
    RequestMemory held_heads_;
    AwaitingShare awaiting_promise_;
    AnsweredCalls answered_calls_;
    IdleRooms idle_rooms_;
    IdleRooms held_head_rooms_;
    UnsettledHeads unsettled_heads_;
    RefusalPace refusals_;
    // Taken alone: nothing else is locked under it.
    mutable Mutex mu_;
    CondVar cv_;
    size_t operations_ GUARDED_BY(mu_) = 0;
    size_t connections_ GUARDED_BY(mu_) = 0;
    std::atomic<size_t> calls_{0};
    std::atomic<uint64_t> calls_created_{0};  // since the start, for tests
    std::atomic<bool> stopping_{false};
};

}  // namespace orvanel::transport
