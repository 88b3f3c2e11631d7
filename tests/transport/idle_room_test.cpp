// IdleRooms: the order in which a request with work takes its room from calls waiting on their
// clients, its connections' give-ups run late, when the test polls them, as a busy io thread runs
// them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

#include "transport/idle_room.h"

namespace orvanel::transport {
namespace {

// A connection whose calls wait as `kind`, holding `bytes`; it gives up what it is asked for.
struct Connection {
    Connection(boost::asio::io_context& io, IdleRooms& rooms, RequestMemory& memory, Waiting kind, size_t bytes)
        : kind(kind),
          room(std::make_shared<IdleRoom>(std::make_shared<rt::ConnectionInbox>(boost::asio::make_strand(io)))),
          hold(*memory.take_free(bytes)) {
        room->add(kind, bytes);
        room->on_give_up([this](Waiting asked_for, size_t want) {
            asked.push_back(asked_for);
            const size_t given = std::min(want, hold.bytes());
            room->remove(this->kind, given);
            hold.shrink_to(hold.bytes() - given);
        });
        rooms.open(room);
    }
    const Waiting kind;
    std::shared_ptr<IdleRoom> room;
    RequestMemory::Hold hold;
    std::vector<Waiting> asked;
};

void run_give_ups(boost::asio::io_context& io) {
    io.restart();
    while (io.poll() != 0) {
    }
}

// Unread replies promised to one request and not yet given up: a second request waits for them
// (it is not refused) rather than take a stream paused between messages, which is asked only once
// no unread reply holds room.
TEST(IdleRooms, ALaterKindIsNotAskedWhileAnEarlierKindsRoomIsStillBeingGivenUp) {
    boost::asio::io_context io;  // outlives the rooms, whose inboxes hold its strands
    RequestMemory memory(1 << 20);
    IdleRooms rooms(memory);
    memory.add_reclaimer(&rooms);
    Connection unread(io, rooms, memory, Waiting::kReply, 32 << 10);
    Connection paused(io, rooms, memory, Waiting::kNextMessage, 8 << 10);
    auto rest = memory.take_free(memory.limit() - memory.in_use());
    ASSERT_TRUE(rest);

    auto first = memory.empty();
    ASSERT_TRUE(first.grow_at_once(32 << 10));  // lent at once, the replies given up later
    auto second = memory.empty();
    EXPECT_FALSE(second.grow_at_once(4 << 10));
    PromisedRoomWait wait;
    EXPECT_TRUE(wait.may_wait(memory));
    run_give_ups(io);
    EXPECT_EQ(unread.asked, std::vector<Waiting>{Waiting::kReply});
    EXPECT_TRUE(paused.asked.empty());

    EXPECT_TRUE(second.grow_at_once(4 << 10));
    run_give_ups(io);
    EXPECT_EQ(paused.asked, std::vector<Waiting>{Waiting::kNextMessage});
    memory.remove_reclaimer(&rooms);
    rooms.detach();
}

}  // namespace
}  // namespace orvanel::transport
