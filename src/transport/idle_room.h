// The request memory that calls hold while they wait on their clients with nothing to do, and
// how a server takes it back when a request with work needs room: the calls whose replies wait
// for their client to read first, then those waiting for their request or holding a message in
// part with nothing of it coming, then the streams waiting for their client's next message, then
// the messages in part whose bytes are coming; within each, those of the connection that holds
// the most first, its oldest calls first. A kind still being given up for earlier requests is
// waited for, not passed over.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/request_memory.h"
#include "core/thread_annotations.h"
#include "rt/connection_inbox.h"

namespace orvanel::transport {

// What a call waits for, in the order in which waiting calls give up their room. A client that
// does not read what it asked for goes first: a message in part may be an upload on its way (a
// request with work would otherwise end another client's upload while unread replies stay). A
// client whose bytes are moving (an upload coming, replies being read) goes last, after the calls
// that hold a head, part of a message or unread replies with nothing moving, whichever connection
// holds the most.
enum class Waiting : uint8_t {
    kReply,        // its client's window (or socket), for reply bytes it has made
    kRequest,      // its head, its request's first message (or the end after the one a call
                   // takes), or the rest of a message it holds in part, none of it come lately
    kNextMessage,  // a request stream's next message, its handler having taken the last one
    kMoving,       // as kRequest or kReply, but its client moves bytes: the rest of a message
                   // in part came on within the last second (bytes past its first frame), or its
                   // connection's uploads did at a frame's worth for each message in part, or it
                   // reads its replies (opened its window, or took the connection's writes, by a
                   // frame's worth), shut for the moment, or they are on their way out (made, the
                   // windows open, the writes not stalled); or a request stream between
                   // messages whose replies all went out within the last second
    kNone,         // nothing, or the server
};
inline constexpr size_t kWaitingKinds = 4;

// One connection's waiting calls, by kind: counted on its strand, read by reclaims anywhere.
class IdleRoom {
public:
    explicit IdleRoom(std::shared_ptr<rt::ConnectionInbox> inbox) : inbox_(std::move(inbox)) {}

    void add(Waiting kind, size_t bytes) {
        if (kind != Waiting::kNone) held_[size_t(kind)].fetch_add(bytes, std::memory_order_relaxed);
    }
    void remove(Waiting kind, size_t bytes) {
        if (kind != Waiting::kNone) held_[size_t(kind)].fetch_sub(bytes, std::memory_order_relaxed);
    }
    // On the strand: how the connection ends its oldest calls waiting as `kind` until they have
    // let go of `bytes`; cleared when the connection goes.
    void on_give_up(std::function<void(Waiting, size_t)> fn) { give_up_ = std::move(fn); }

    // A promise of `bytes` is kept.
    void settle(size_t kind, size_t bytes) { promised_[kind].fetch_sub(bytes, std::memory_order_relaxed); }

private:
    friend class IdleRooms;
    size_t available(size_t kind) const {
        const size_t held = held_[kind].load(std::memory_order_relaxed);
        return held - std::min(held, promised_[kind].load(std::memory_order_relaxed));
    }
    // Some of what it holds as `kind` is promised and not yet given up.
    bool being_given_up(size_t kind) const {
        return held_[kind].load(std::memory_order_relaxed) != 0 && promised_[kind].load(std::memory_order_relaxed) != 0;
    }

    std::shared_ptr<rt::ConnectionInbox> inbox_;
    std::array<std::atomic<size_t>, kWaitingKinds> held_{};
    std::array<std::atomic<size_t>, kWaitingKinds> promised_{};  // asked for, not yet given up
    std::function<void(Waiting, size_t)> give_up_;               // strand only
};

// What one call counts in its connection's IdleRoom: one kind with its bytes, in place of what
// it counted before. Lives on the call's strand.
class IdleCount {
public:
    explicit IdleCount(std::shared_ptr<IdleRoom> room) : room_(std::move(room)) {}
    void count(Waiting kind, size_t bytes) {
        if (kind == kind_ && bytes == bytes_) return;
        room_->remove(kind_, bytes_);
        room_->add(kind, bytes);
        kind_ = kind;
        bytes_ = bytes;
    }
    // Out of the tally while its call takes room for work: the room that waiting calls give up
    // is not to be promised out of the call's own.
    void clear() { count(Waiting::kNone, 0); }
    Waiting kind() const { return kind_; }

private:
    std::shared_ptr<IdleRoom> room_;
    Waiting kind_ = Waiting::kNone;
    size_t bytes_ = 0;
};

// A server's connections, as one reclaimer of its request memory.
class IdleRooms final : public RequestMemory::Reclaimer {
public:
    explicit IdleRooms(RequestMemory& memory) : ledger_(std::make_shared<Ledger>(&memory)) {}

    void open(std::shared_ptr<IdleRoom> room) EXCLUDES(mu_);
    void close(const IdleRoom* room) EXCLUDES(mu_);
    // Promises up to `bytes` from the waiting calls and asks their connections for them: none of
    // a later kind than one whose room is promised and not yet given up.
    // Runs under the request memory's reclaim lock: that one, then mu_, then the ledger's, then
    // a connection inbox's (to post the ask).
    size_t reclaim(size_t bytes) override EXCLUDES(mu_);
    // The server is gone (and no longer reclaims): what is still promised is repaid now, and
    // the promises let go of later find the request memory gone.
    void detach() { ledger_->detach(); }

    // What is promised and not yet repaid, shared with the connections' tasks that settle it.
    struct Ledger {
        explicit Ledger(RequestMemory* m) : memory(m) {}
        void promise(size_t bytes) EXCLUDES(mu) {
            Lock lock(mu);
            outstanding += bytes;
        }
        void settle(size_t bytes) EXCLUDES(mu) {
            Lock lock(mu);
            if (!memory) return;
            outstanding -= bytes;
            memory->repaid(bytes);
        }
        void detach() EXCLUDES(mu) {
            Lock lock(mu);
            if (memory) memory->repaid(outstanding);
            memory = nullptr;
            outstanding = 0;
        }
        Mutex mu;
        RequestMemory* memory GUARDED_BY(mu);
        size_t outstanding GUARDED_BY(mu) = 0;
    };

private:
    std::shared_ptr<Ledger> ledger_;
    Mutex mu_ ACQUIRED_BEFORE(ledger_->mu);
    std::vector<std::shared_ptr<IdleRoom>> rooms_ GUARDED_BY(mu_);
};

}  // namespace orvanel::transport
