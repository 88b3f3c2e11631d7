// The reply-stream producer: no thread waits on a full channel, a slow reader receives every
// item in order, and a reader that goes away stops the producer and frees what it held.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "handler/reply_stream.h"

namespace orvanel::handler {
namespace {

using Bytes8 = std::vector<uint8_t>;

// A source of `n` one-byte items 0, 1, ... that counts how many were asked for.
struct Counted {
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    ReplySource source(int n) {
        return [asked = asked, n]() -> std::optional<transport::ReplyItem> {
            int i = asked->load();
            if (i == n) return std::nullopt;
            asked->fetch_add(1);
            return transport::ReplyItem{Bytes8{static_cast<uint8_t>(i)}};
        };
    }
};

TEST(ReplyStream, FillsTheChannelAndReturnsWithoutWaitingForTheReader) {
    Counted c;
    transport::ReplyStream stream = feed_reply_stream(c.source(100), 16);
    // The call came back with 16 queued and one converted item waiting for room.
    EXPECT_EQ(stream.items.size(), 16u);
    EXPECT_EQ(c.asked->load(), 17);
}

// A stream nobody reads holds at most its bytes bound plus one message queued, whatever the
// size of its messages, and no more than its item count of small ones.
TEST(ReplyStream, AnUnreadStreamIsBoundedByBytesAsWellAsByCount) {
    struct Case {
        size_t item_bytes;
        size_t queued;
    };
    for (const Case& c : {Case{1, 16}, Case{64 << 10, 8}, Case{300 << 10, 2}, Case{4 << 20, 1}}) {
        int asked = 0;
        transport::ReplyStream stream = feed_reply_stream([&]() -> std::optional<transport::ReplyItem> {
            ++asked;
            return transport::ReplyItem{Bytes8(c.item_bytes, 1)};
        });
        EXPECT_EQ(stream.items.size(), c.queued) << c.item_bytes;
        EXPECT_EQ(asked, int(c.queued) + 1) << "one more converted, waiting for room";
        ASSERT_TRUE(stream.items.recv());
        EXPECT_EQ(stream.items.size(), c.queued) << "a take lets one more in";
    }
}

// A chunked stream reads its next chunk only once the reader has made room for it.
TEST(ReplyStream, AnUnreadChunkedStreamReadsNoFurtherChunk) {
    int reads = 0;
    std::vector<transport::ReplyItem> first;
    first.emplace_back(Bytes8(transport::kReplyStreamBytes, 1));
    transport::ReplyStream stream =
        feed_chunked_reply_stream(std::move(first),
                                  [&]() -> std::vector<transport::ReplyItem> {
                                      if (++reads == 3) return {};
                                      std::vector<transport::ReplyItem> chunk;
                                      chunk.emplace_back(Bytes8(transport::kReplyStreamBytes, 2));
                                      return chunk;
                                  },
                                  {}, {});
    EXPECT_EQ(reads, 0);
    ASSERT_TRUE(stream.items.recv());
    EXPECT_EQ(reads, 1);
    ASSERT_TRUE(stream.items.recv());
    ASSERT_TRUE(stream.items.recv());
    EXPECT_FALSE(stream.items.recv());
    EXPECT_EQ(reads, 3);
}

// A stream whose chunks are read into room taken for them reads none while no room is spare
// (the sixteenth kept for requests is not), and says it waits; it reads once room is let go of.
// One whose reader goes while it waits lets go of its source.
TEST(ReplyStream, AChunkWithNoSpareRoomWaitsForItUnread) {
    RequestMemory& memory = RequestMemory::process();
    constexpr size_t kChunkRoom = 64 << 10;
    auto counting = [](std::shared_ptr<int> reads) -> ChunkSource {
        return [reads]() -> std::vector<transport::ReplyItem> {
            if (++*reads > 2) return {};
            std::vector<transport::ReplyItem> chunk;
            chunk.emplace_back(Bytes8(1000, 1));
            return chunk;
        };
    };
    auto full = memory.take_free(memory.limit() - memory.in_use());
    ASSERT_TRUE(full);
    auto reads = std::make_shared<int>(0);
    transport::ReplyStream stream = feed_chunks_in_room(std::nullopt, {}, counting(reads), kChunkRoom, {}, {});
    EXPECT_TRUE(stream.charge->waiting());
    full->shrink_to(full->bytes() - kChunkRoom);  // free, not spare
    EXPECT_EQ(*reads, 0);
    full->shrink_to(full->bytes() - memory.limit() / 16);
    EXPECT_EQ(*reads, 1);  // read on the thread that let go of the room
    EXPECT_EQ(stream.items.size(), 1u);
    EXPECT_EQ(stream.charge->bytes(), 1000u);  // the room it did not fill went back
    EXPECT_TRUE(stream.charge->waiting());     // for the next chunk's, 1000 bytes short

    auto gone = std::make_shared<int>(0);
    std::weak_ptr<int> source_alive = gone;
    {
        auto rest = memory.take_free(memory.limit() - memory.in_use());
        transport::ReplyStream unread = feed_chunks_in_room(std::nullopt, {}, counting(gone), kChunkRoom, {}, {});
        gone.reset();
        EXPECT_TRUE(unread.charge->waiting());
    }  // its reader goes, then the room
    EXPECT_TRUE(source_alive.expired());

    full.reset();
    while (stream.items.recv()) {
    }
    EXPECT_EQ(*reads, 3);
}

TEST(ReplyStream, SlowReaderOnAnotherThreadGetsEveryItemInOrder) {
    Counted c;
    transport::ReplyStream stream = feed_reply_stream(c.source(200), 4);
    std::vector<int> got;
    std::thread reader([&] {
        while (auto item = stream.items.recv()) got.push_back(std::get<Bytes8>(*item).at(0));
    });
    reader.join();
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i));
}

TEST(ReplyStream, AStatusItemPassesThroughAndTheStreamEndsWhenTheSourceIsDry) {
    int step = 0;
    transport::ReplyStream stream = feed_reply_stream([&]() -> std::optional<transport::ReplyItem> {
        switch (step++) {
            case 0:
                return transport::ReplyItem{Bytes8{7}};
            case 1:
                return transport::ReplyItem{transport::RpcStatus::make(transport::Code::Internal, "late")};
            default:
                return std::nullopt;
        }
    });
    EXPECT_EQ(std::get<Bytes8>(*stream.items.recv()), Bytes8{7});
    EXPECT_EQ(std::get<transport::RpcStatus>(*stream.items.recv()).message, "late");
    EXPECT_FALSE(stream.items.recv());
}

TEST(ReplyStream, AReaderThatGoesAwayStopsTheProducerAndFreesTheSource) {
    Counted c;
    std::weak_ptr<std::atomic<int>> held = c.asked;
    {
        transport::ReplyStream stream = feed_reply_stream(c.source(1000), 16);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.items.recv());
    }  // the receiver is dropped with items still queued
    const int asked = c.asked->load();
    EXPECT_LE(asked, 16 + 3 + 1);
    c.asked.reset();
    EXPECT_TRUE(held.expired());  // the producer let go of its source
}

TEST(ReplyStream, EncodeEachConvertsInOrderAndOnlyWhenAsked) {
    std::vector<std::unique_ptr<int>> items;
    for (int i = 0; i < 3; ++i) items.push_back(std::make_unique<int>(i * 10));
    int encoded = 0;
    ReplySource next = encode_each(std::move(items), [&](std::unique_ptr<int> v) {
        ++encoded;
        return Bytes8{static_cast<uint8_t>(*v)};
    });
    EXPECT_EQ(encoded, 0);
    for (uint8_t want : {0, 10, 20}) EXPECT_EQ(std::get<Bytes8>(*next()), Bytes8{want});
    EXPECT_FALSE(next());
    EXPECT_EQ(encoded, 3);
}

}  // namespace
}  // namespace orvanel::handler
