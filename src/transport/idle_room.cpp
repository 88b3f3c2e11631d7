#include "transport/idle_room.h"

#include <algorithm>
#include <utility>

namespace orvanel::transport {

namespace {

// A promise kept: the connection has let go of what it could (what it could not had found work
// meanwhile), or is gone with its calls. Settled when the task that carried it is done.
struct Promise {
    std::shared_ptr<IdleRoom> room;
    size_t kind;
    std::shared_ptr<IdleRooms::Ledger> ledger;
    size_t bytes;
    Promise(std::shared_ptr<IdleRoom> r, size_t k, std::shared_ptr<IdleRooms::Ledger> l, size_t b)
        : room(std::move(r)), kind(k), ledger(std::move(l)), bytes(b) {}
    Promise(Promise&& other) noexcept
        : room(std::move(other.room)),
          kind(other.kind),
          ledger(std::move(other.ledger)),
          bytes(std::exchange(other.bytes, 0)) {}
    Promise& operator=(Promise&&) = delete;
    ~Promise() {
        if (bytes == 0) return;
        room->settle(kind, bytes);
        ledger->settle(bytes);
    }
};

}  // namespace

void IdleRooms::open(std::shared_ptr<IdleRoom> room) {
    Lock lock(mu_);
    rooms_.push_back(std::move(room));
}

void IdleRooms::close(const IdleRoom* room) {
    Lock lock(mu_);
    std::erase_if(rooms_, [&](const auto& r) { return r.get() == room; });
}

// A kind whose room earlier asks were promised is still being given up until their connections
// have run those give-ups (late, on a busy io thread): an ask that finds no more of it waits for
// them (the take is tried again once they are kept) rather than take a later kind's room, a stream
// between messages given up while unread replies still hold theirs. Within one ask, the kinds
// follow one another as before.
size_t IdleRooms::reclaim(size_t bytes) {
    Lock lock(mu_);
    std::array<bool, kWaitingKinds> being_given_up{};
    for (const auto& room : rooms_)
        for (size_t kind = 0; kind < kWaitingKinds; ++kind)
            being_given_up[kind] = being_given_up[kind] || room->being_given_up(kind);
    size_t promised = 0;
    for (size_t kind = 0; kind < kWaitingKinds && promised < bytes; ++kind) {
        while (promised < bytes) {
            const std::shared_ptr<IdleRoom>* most = nullptr;
            size_t most_bytes = 0;
            for (const auto& room : rooms_) {
                const size_t available = room->available(kind);
                if (available > most_bytes) {
                    most = &room;
                    most_bytes = available;
                }
            }
            if (!most) break;
            IdleRoom& room = **most;
            const size_t ask = std::min(most_bytes, bytes - promised);
            room.promised_[kind].fetch_add(ask, std::memory_order_relaxed);
            ledger_->promise(ask);
            promised += ask;
            room.inbox_->post([promise = Promise(*most, kind, ledger_, ask)]() mutable {
                if (promise.room->give_up_) promise.room->give_up_(Waiting(promise.kind), promise.bytes);
            });
        }
        if (being_given_up[kind]) break;
    }
    return promised;
}

}  // namespace orvanel::transport
