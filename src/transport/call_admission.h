// Room for calls whose requests have not come, as one rule. A call's state and header fields
// take free room; a head that finds none waits, uncharged, for its request's first bytes,
// holding a part of the held heads' share (which a newer head takes back from the connection
// holding the most of it, its oldest heads first), and is then charged as work (room that calls
// waiting with nothing to do give up, promised past the budget) or refused. Past the share, or
// past the heads its connection keeps waiting, a head is refused as soon as it is in.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "core/request_memory.h"
#include "rt/task.h"
#include "transport/idle_room.h"
#include "transport/repaid_retry.h"

namespace orvanel::transport {

class CallAdmission {
public:
    // `memory`: the budget calls are charged to; `held_heads`: the share held heads keep, with
    // `room`, where their connection counts it.
    CallAdmission(RequestMemory& memory, RequestMemory& held_heads, std::shared_ptr<IdleRoom> room)
        : memory_(memory), held_heads_(held_heads), room_(std::move(room)) {}

    // `bytes` of a call's state or fields: from free room, or, once its request has come (work),
    // from room promised too.
    std::optional<RequestMemory::Hold> take(size_t bytes, bool work);
    bool grow(RequestMemory::Hold& room, size_t bytes, bool work);

    // A head's part of the held heads' share, counted in its connection's room while it is kept.
    class HeldHead {
    public:
        HeldHead() = default;
        HeldHead(HeldHead&& other) noexcept = default;
        HeldHead& operator=(HeldHead&& other) noexcept {
            if (this != &other) {
                drop();
                hold_ = std::move(other.hold_);
                room_ = std::move(other.room_);
            }
            return *this;
        }
        ~HeldHead() { drop(); }
        size_t bytes() const { return hold_.bytes(); }

    private:
        friend class CallAdmission;
        HeldHead(RequestMemory::Hold hold, std::shared_ptr<IdleRoom> room)
            : hold_(std::move(hold)), room_(std::move(room)) {
            room_->add(Waiting::kRequest, hold_.bytes());
        }
        void drop() {
            if (room_) room_->remove(Waiting::kRequest, hold_.bytes());
            room_.reset();
            hold_ = {};
        }
        RequestMemory::Hold hold_;
        std::shared_ptr<IdleRoom> room_;
    };
    // Holds `bytes` of a head without room; none past the share.
    std::optional<HeldHead> hold(size_t bytes);
    // A head the share refused where its promises are at their most (another connection's heads
    // are being refused) waits for them, as a take with work waits for promised room: from its
    // first refusal for a while, `retry` armed to run once some are kept. False: it may not.
    struct ShareWait {
        PromisedRoomWait wait;
        RepaidRetry retry;
    };
    bool wait_for_share(ShareWait& wait, rt::Task retry);

private:
    RequestMemory& memory_;
    RequestMemory& held_heads_;
    std::shared_ptr<IdleRoom> room_;
};

}  // namespace orvanel::transport
