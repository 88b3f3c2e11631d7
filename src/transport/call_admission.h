// Room for calls, as one rule. A call's state and header fields take free room; a head that finds
// none waits, uncharged, for its request's first bytes, holding a part of the held heads' share
// (which a newer head takes back from the connection holding the most of it, its oldest heads
// first), and is then charged as work (room that calls waiting with nothing to do give up,
// promised past the budget), as one whose client ended its stream with it is at once. Past the
// share, or past the heads its connection keeps undecided, a head is refused as soon as it is in;
// past its client's share of heads on connections that have not acknowledged the settings, before
// a call is made of it. Work (a head whose request came, the buffer its bytes take) that finds all
// that may be promised promised waits for the promises to be kept, keeping what came uncharged
// within a share of its own (its last part kept for the clients holding little of it), and is
// refused only when none comes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "core/request_memory.h"
#include "rt/task.h"
#include "transport/awaiting_share.h"
#include "transport/idle_room.h"
#include "transport/repaid_retry.h"
#include "transport/unsettled_heads.h"

namespace orvanel::transport {

class CallAdmission {
public:
    // One connection's. `memory`: the budget calls are charged to; `held_heads`: the share held
    // heads keep, with `room`, where their connection counts it; `awaiting`: the share of what work
    // keeps uncharged while it waits for promised room, counted by `client`; `most_undecided`: the
    // heads without room the connection keeps undecided at once; `unsettled`: its client's heads
    // until it acknowledges the settings (every head is taken without).
    CallAdmission(RequestMemory& memory, RequestMemory& held_heads, AwaitingShare& awaiting,
                  std::shared_ptr<IdleRoom> room, size_t most_undecided, UnsettledHeads* unsettled,
                  const boost::asio::ip::address& client)
        : memory_(memory),
          held_heads_(held_heads),
          awaiting_(awaiting),
          client_(client),
          room_(std::move(room)),
          most_undecided_(most_undecided),
          unsettled_(unsettled ? UnsettledHeads::Part(*unsettled, client) : UnsettledHeads::Part()) {}

    // A head begins: false past its client's share of heads while the settings are not
    // acknowledged (no call is made of it); `settle`, once they are, lets that share go.
    bool open_head() { return settled_ || unsettled_.take(); }
    void settle() {
        settled_ = true;
        unsettled_.let_go();
    }
    bool settled() const { return settled_; }
    // Whether a head without room may wait to be decided beside `undecided` others; refused else.
    bool may_wait_undecided(size_t undecided) const { return undecided < most_undecided_; }

    // `bytes` of a call's state, fields or request buffer: from free room, or, once its request
    // has come (work), from room promised too, never waiting for it (the io thread may run the
    // very give-ups it would wait for: a refused take with work waits by `await`).
    std::optional<RequestMemory::Hold> take(size_t bytes, bool work);
    bool grow(RequestMemory::Hold& room, size_t bytes, bool work);

    // A call's work refused room while all that may be promised was: what came is kept uncharged
    // within the share of such bytes, and the take is tried again each time promised room is let
    // go of (its `retry`).
    class WorkWait {
    public:
        bool waiting() const { return waiting_; }
        // Its retry runs: a later refusal arms another.
        void retried() { retry_.ran(); }
        // Ended, its take through or not (the call reads no further): what it kept and claimed
        // goes, and a later refusal waits afresh.
        void end() {
            waiting_ = false;
            kept_ = {};
            wait_.reset();
        }

    private:
        friend class CallAdmission;
        bool waiting_ = false;
        PromisedRoomWait wait_;
        AwaitingShare::Hold kept_;
        RepaidRetry retry_;
    };
    // After a take with work was refused: whether it waits for promised room rather than be
    // refused, keeping `bytes` uncharged; while it waits, more bytes (bounded by their stream's
    // window) are kept, false past the share (past all but its last part where its client's waits
    // would hold more than that part).
    bool wait_for_room(WorkWait& wait, size_t bytes, rt::Task retry);
    // Its retry found the take refused again: whether it waits on (from its first refusal, for a
    // while), `retry` armed again. False: refused.
    bool wait_on(WorkWait& wait, rt::Task retry);

    // A head without room held for its request's first bytes: its part of the held heads' share,
    // counted in its connection's room while it is kept; or, where the share's promises are at
    // their most (another connection's heads are being refused), its wait for them, as a take with
    // work waits for promised room.
    class HeldHead {
    public:
        HeldHead() = default;
        HeldHead(HeldHead&& other) noexcept = default;
        HeldHead& operator=(HeldHead&& other) noexcept {
            if (this != &other) {
                drop();
                hold_ = std::move(other.hold_);
                room_ = std::move(other.room_);
                wait_ = std::move(other.wait_);
                retry_ = other.retry_;
            }
            return *this;
        }
        ~HeldHead() { drop(); }
        size_t bytes() const { return hold_.bytes(); }
        // Its retry runs: a later refusal arms another.
        void retried() { retry_.ran(); }

    private:
        friend class CallAdmission;
        void drop() {
            if (room_) room_->remove(Waiting::kRequest, hold_.bytes());
            room_.reset();
            hold_ = {};
        }
        RequestMemory::Hold hold_;
        std::shared_ptr<IdleRoom> room_;
        PromisedRoomWait wait_;
        RepaidRetry retry_;
    };
    // Holds `bytes` of a head without room in `head` (at once where it holds them already), taken
    // with the share's reclaim: past it, the connection holding the most gives its oldest up. Where
    // the share's promises are at their most it waits for them from its first refusal for a while,
    // `retry` armed to run once some are kept. False: refused.
    bool hold(HeldHead& head, size_t bytes, rt::Task retry);
    // Charges a head without room its `uncharged` bytes into its call's `room` (take: as work once
    // its request has come), letting go of what `head` held of the held heads' share.
    bool charge(HeldHead& head, RequestMemory::Hold& room, size_t& uncharged, bool work);

private:
    RequestMemory& memory_;
    RequestMemory& held_heads_;
    AwaitingShare& awaiting_;
    const boost::asio::ip::address client_;
    std::shared_ptr<IdleRoom> room_;
    const size_t most_undecided_;
    UnsettledHeads::Part unsettled_;
    bool settled_ = false;
};

}  // namespace orvanel::transport
