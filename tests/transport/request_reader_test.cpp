#include "transport/request_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace orvanel::transport {
namespace {

using Flush = RequestReader::Flush;

// A call's count in its connection's idle tally, as the reader's growth sees it.
struct Counted {
    std::shared_ptr<IdleRoom> room = std::make_shared<IdleRoom>(nullptr);
    IdleCount count{room};
};

struct Reader {
    RequestMemory memory{64 << 20};
    RequestReader reader{memory};
    std::optional<RequestStream> stream;

    Reader() {
        reader.open_stream(std::make_shared<std::atomic<bool>>(false));
        stream = reader.take_stream();
    }
    // A message of `wire` bytes on the wire, charged `charged` to the request memory.
    Flush queue(size_t wire, size_t charged) {
        auto message = std::make_unique<DecodedMessage>();
        message->memory = std::move(*memory.take(charged));
        EXPECT_TRUE(reader.hold(std::move(message), wire, false));
        return reader.flush();
    }
};

// The handler's queue is bounded in bytes: past them the reader waits for the handler to take
// some, and what the queued messages hold counts until the handler is handed each.
TEST(RequestReader, QueueBoundInBytesAndMemoryHeldUntilHandedOut) {
    Reader r;
    EXPECT_EQ(r.queue(600 << 10, 100), Flush::kReadOn);
    EXPECT_EQ(r.queue(600 << 10, 200), Flush::kQueueFull);
    EXPECT_TRUE(r.reader.handler_has_items());
    EXPECT_EQ(r.reader.queued_memory(), 300u);
    EXPECT_EQ(r.memory.in_use(), 300u);

    // The handler takes both in one go and is handed the first: the second still holds its share.
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(r.stream->next()));
    EXPECT_FALSE(r.reader.settle_queue());
    EXPECT_FALSE(r.reader.handler_has_items());
    EXPECT_EQ(r.reader.queued_memory(), 200u);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(r.stream->next()));
    r.reader.settle_memory();
    EXPECT_EQ(r.reader.queued_memory(), 0u);
}

// Bounded in number too: the item past the channel's bound stays in hand until there is room;
// a handler that stops reading drops it and what is queued, and the body flows away.
TEST(RequestReader, ItemInHandWaitsForRoomAndGoesWithTheHandler) {
    Reader r;
    Flush last = Flush::kReadOn;
    size_t queued = 0;
    while ((last = r.queue(1, 10)) == Flush::kReadOn) ++queued;
    EXPECT_EQ(last, Flush::kChannelFull);
    EXPECT_GT(queued, 0u);
    EXPECT_TRUE(r.reader.holds_item());
    EXPECT_EQ(r.reader.queued_memory(), (queued + 1) * 10);

    const std::vector<uint8_t> part = {0, 0, 0, 0, 9, 'a'};  // a message in part
    Counted counted;
    ASSERT_TRUE(r.reader.grow(part.size(), counted.count));
    r.reader.append(part);
    EXPECT_GT(r.reader.buffer_bytes(), 0u);
    // The item in hand holds the call back: the client's window stays shut meanwhile.
    EXPECT_EQ(r.reader.take_unconsumed_unless_held(), 0u);

    r.stream.reset();
    EXPECT_EQ(r.reader.flush(), Flush::kClosed);
    EXPECT_FALSE(r.reader.holds_item());
    EXPECT_FALSE(r.reader.handler_reads());
    EXPECT_EQ(r.reader.buffer_bytes(), 0u);
    EXPECT_EQ(r.reader.take_unconsumed(), part.size());
    EXPECT_EQ(r.memory.in_use(), 0u);
}

// The buffer is charged before it grows and let go of once spent; the bytes received are given
// back to the client's window once. Only a growth takes the call's own count out of the idle
// tally: the room it takes may not be promised out of the call's own.
TEST(RequestReader, BufferChargedBeforeItGrows) {
    RequestMemory memory(4096);
    RequestReader reader(memory);
    Counted counted;
    const std::vector<uint8_t> frame = {0, 0, 0, 0, 2, 'h', 'i'};
    counted.count.count(Waiting::kRequest, 100);
    ASSERT_TRUE(reader.grow(frame.size(), counted.count));
    EXPECT_EQ(counted.count.kind(), Waiting::kNone);
    EXPECT_GE(memory.in_use(), frame.size());
    counted.count.count(Waiting::kRequest, 100);
    ASSERT_TRUE(reader.grow(frame.size(), counted.count));  // charged already
    EXPECT_EQ(counted.count.kind(), Waiting::kRequest);
    reader.append(frame);
    EXPECT_EQ(memory.in_use(), reader.buffer_bytes());
    ASSERT_TRUE(std::holds_alternative<FrameReader::Frame>(reader.next_frame()));
    reader.release_spent();
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(memory.in_use(), 0u);
    EXPECT_EQ(reader.take_unconsumed(), frame.size());
    EXPECT_EQ(reader.take_unconsumed(), 0u);

    // A read that takes all in the buffer lets go of it by itself.
    ASSERT_TRUE(reader.grow(frame.size(), counted.count));
    reader.append(frame);
    size_t decoded = 0;
    const auto step = reader.read([&](std::span<const uint8_t> message) -> Decoded {
        decoded += message.size();
        return std::make_unique<DecodedMessage>();
    });
    EXPECT_TRUE(step.began);
    EXPECT_EQ(decoded, 2u);
    EXPECT_TRUE(reader.has_message());
    EXPECT_EQ(reader.buffer_bytes(), 0u);
    EXPECT_EQ(memory.in_use(), 0u);

    // More than the budget holds is refused, holding nothing.
    EXPECT_FALSE(reader.grow(8192, counted.count));
    EXPECT_EQ(memory.in_use(), 0u);
}

}  // namespace
}  // namespace orvanel::transport
