// The reply-stream producer: each chunk read into room taken for it, no thread waiting on a
// full channel or for room, a slow reader receiving every item in order, and a reader that goes
// away stopping the producer and freeing what it held.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/allocator.h"
#include "handler/reply_stream.h"

namespace orvanel::handler {
namespace {

using Bytes8 = std::vector<uint8_t>;
constexpr size_t kRoom = 1 << 20;

// A source of `n` one-byte items 0, 1, ... in chunks of `per_chunk`, counting the chunks read.
struct Counted {
    std::shared_ptr<std::atomic<int>> chunks = std::make_shared<std::atomic<int>>(0);
    ChunkSource source(int n, int per_chunk) {
        return [chunks = chunks, n, per_chunk, at = 0]() mutable -> std::vector<transport::ReplyItem> {
            std::vector<transport::ReplyItem> chunk;
            for (; at < n && int(chunk.size()) < per_chunk; ++at) chunk.emplace_back(Bytes8{static_cast<uint8_t>(at)});
            chunks->fetch_add(1);
            return chunk;
        };
    }
};

transport::ReplyStream feed(ChunkSource next) {
    return feed_chunks_in_room(std::nullopt, {}, std::move(next), kRoom, {}, {});
}

// A stream nobody reads holds at most its channel's bytes bound plus the chunk it read last,
// whatever the size of its messages, and no more than its item count of small ones; it reads
// its next chunk only once the reader has made room.
TEST(ReplyStream, AnUnreadStreamHoldsItsChannelAndOneChunk) {
    struct Case {
        size_t item_bytes;
        size_t queued;
    };
    for (const Case& c : {Case{1, 16}, Case{64 << 10, 8}, Case{300 << 10, 2}, Case{4 << 20, 1}}) {
        int reads = 0;
        transport::ReplyStream stream = feed([&]() -> std::vector<transport::ReplyItem> {
            ++reads;
            std::vector<transport::ReplyItem> chunk;
            chunk.emplace_back(Bytes8(c.item_bytes, 1));
            return chunk;
        });
        EXPECT_EQ(stream.items.size(), c.queued) << c.item_bytes;
        EXPECT_LE(reads, int(c.queued) + 1) << c.item_bytes;
        const int before = reads;
        ASSERT_TRUE(stream.items.recv());
        EXPECT_EQ(stream.items.size(), c.queued) << "a take lets one more in";
        EXPECT_LE(reads, before + 1) << c.item_bytes;
    }
}

// The first chunk, read by the call in room of its own, goes out before the producer reads on.
TEST(ReplyStream, AGivenFirstChunkIsSentBeforeTheNextIsRead) {
    auto room = RequestMemory::process().take_spare(kRoom);
    ASSERT_TRUE(room);
    std::vector<transport::ReplyItem> first;
    first.emplace_back(Bytes8(transport::kReplyStreamBytes, 1));
    int reads = 0;
    transport::ReplyStream stream = feed_chunks_in_room(std::move(first), std::move(*room),
                                                        [&]() -> std::vector<transport::ReplyItem> {
                                                            if (++reads == 3) return {};
                                                            std::vector<transport::ReplyItem> chunk;
                                                            chunk.emplace_back(Bytes8(transport::kReplyStreamBytes, 2));
                                                            return chunk;
                                                        },
                                                        kRoom, {}, {});
    EXPECT_EQ(reads, 0);
    // The room it did not fill went back.
    EXPECT_EQ(stream.charge->bytes(), transport::kReplyStreamBytes + transport::kReplyItemCost);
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
    EXPECT_EQ(stream.charge->bytes(), 1000u + transport::kReplyItemCost);  // the room it did not fill went back
    EXPECT_TRUE(stream.charge->waiting());                                 // for the next chunk's, 1000 bytes short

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

// A chunk that comes out larger than the room it was read into is not refused while the rest is
// on its way: it holds its room, waits for the rest as it waited for the room, and goes out once
// that is granted too. Its room granted by its call (its client reads), or taken spare, what was
// spare beside it gone while the chunk was read.
TEST(ReplyStream, AChunkPastItsRoomWaitsForTheRest) {
    RequestMemory& memory = RequestMemory::process();
    constexpr size_t kChunkRoom = 64 << 10;
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted room" : "spare room");
        int reads = 0;
        std::optional<RequestMemory::Hold> full;
        const auto fill = [&] { full = memory.take_free(memory.limit() - memory.in_use()); };
        if (granted) fill();
        transport::ReplyStream stream = feed_chunks_in_room(std::nullopt, {},
                                                            [&]() -> std::vector<transport::ReplyItem> {
                                                                if (++reads > 1) return {};
                                                                if (!full) fill();
                                                                std::vector<transport::ReplyItem> chunk;
                                                                chunk.emplace_back(Bytes8(kChunkRoom, 1));
                                                                return chunk;
                                                            },
                                                            kChunkRoom, {}, {});
        ASSERT_TRUE(full);
        // Granted as its call grants it: free room, not spare.
        auto grant = [&](size_t bytes) {
            full->shrink_to(full->bytes() - bytes);
            auto room = memory.take_free(bytes);
            ASSERT_TRUE(room);
            stream.charge->grant(std::move(*room));
        };
        if (granted) {
            ASSERT_TRUE(stream.charge->waiting());
            grant(stream.charge->wanted());
        }
        EXPECT_EQ(reads, 1);
        EXPECT_FALSE(stream.charge->refused());
        EXPECT_TRUE(stream.charge->waiting());
        EXPECT_EQ(stream.charge->wanted(), transport::kReplyItemCost);
        EXPECT_EQ(stream.charge->bytes(), kChunkRoom);  // its room, counted with its call
        EXPECT_EQ(stream.items.size(), 0u);
        grant(stream.charge->wanted());
        EXPECT_EQ(stream.items.size(), 1u);
        EXPECT_EQ(stream.charge->bytes(), kChunkRoom + transport::kReplyItemCost);
        full.reset();
        ASSERT_TRUE(stream.items.recv());
        EXPECT_FALSE(stream.items.recv());
    }
}

TEST(ReplyStream, SlowReaderOnAnotherThreadGetsEveryItemInOrder) {
    Counted c;
    transport::ReplyStream stream = feed(c.source(200, 7));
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
    transport::ReplyStream stream = feed([&]() -> std::vector<transport::ReplyItem> {
        std::vector<transport::ReplyItem> chunk;
        switch (step++) {
            case 0:
                chunk.emplace_back(Bytes8{7});
                break;
            case 1:
                chunk.emplace_back(transport::RpcStatus::make(transport::Code::Internal, "late"));
                break;
            default:
                break;
        }
        return chunk;
    });
    EXPECT_EQ(std::get<Bytes8>(*stream.items.recv()), Bytes8{7});
    EXPECT_EQ(std::get<transport::RpcStatus>(*stream.items.recv()).message, "late");
    EXPECT_FALSE(stream.items.recv());
}

TEST(ReplyStream, AReaderThatGoesAwayStopsTheProducerAndFreesTheSourceAndItsRoom) {
    RequestMemory& memory = RequestMemory::process();
    const size_t held_before = memory.in_use();
    Counted c;
    std::weak_ptr<std::atomic<int>> held = c.chunks;
    {
        transport::ReplyStream stream = feed(c.source(1000, 5));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.items.recv());
        EXPECT_GT(memory.in_use(), held_before);
    }  // the receiver is dropped with items still queued
    EXPECT_LE(c.chunks->load(), (16 + 3) / 5 + 2);
    c.chunks.reset();
    EXPECT_TRUE(held.expired());  // the producer let go of its source
    EXPECT_EQ(memory.in_use(), held_before);
}

// A chunk whose hop to the disk lane is still queued when its reader goes is not read: a client
// that leaves many waiting streams at once has no chunk read for any of them.
TEST(ReplyStream, AReaderGoneWhileItsChunkWaitsForTheDiskReadsNothing) {
    RequestMemory& memory = RequestMemory::process();
    const size_t held_before = memory.in_use();
    std::vector<rt::Task> queued;
    rt::Scheduler disk = [&queued](rt::Task task) {
        queued.push_back(std::move(task));
        return true;
    };
    Counted c;
    {
        transport::ReplyStream stream = feed_chunks_in_room(std::nullopt, {}, c.source(100, 10), kRoom, disk, {});
        ASSERT_EQ(queued.size(), 1u);
    }  // its reader goes
    for (auto& task : queued) task();
    EXPECT_EQ(c.chunks->load(), 0);
    EXPECT_EQ(memory.in_use(), held_before);
}

// Unread streams of many small items (a find over small records) are charged what those items
// hold in memory, not their message bytes alone: against streams whose chunks hold one item, what
// the items of chunks of 64 add to the heap stays within what they add to the charges.
TEST(ReplyStream, UnreadSmallItemsAreChargedWhatTheyHold) {
    constexpr int kStreams = 256;
    auto unread = [](int per_chunk, std::vector<transport::ReplyStream>& streams) {
        const size_t heap = allocator::bytes_in_use();
        size_t charged = 0;
        for (int i = 0; i < kStreams; ++i) {
            streams.push_back(feed([per_chunk]() -> std::vector<transport::ReplyItem> {
                std::vector<transport::ReplyItem> chunk;
                chunk.reserve(per_chunk);
                for (int k = 0; k < per_chunk; ++k) chunk.emplace_back(Bytes8(32, 1));
                return chunk;
            }));
            charged += streams.back().charge->bytes();
        }
        return std::pair{allocator::bytes_in_use() - heap, charged};
    };
    std::vector<transport::ReplyStream> ones, chunks;
    ones.reserve(kStreams);
    chunks.reserve(kStreams);
    const auto [one_heap, one_charged] = unread(1, ones);
    const auto [chunk_heap, chunk_charged] = unread(64, chunks);
    std::cout << "[ report ] chunks of 64 items of 32 bytes: " << (chunk_heap - one_heap) / kStreams << " bytes held, "
              << (chunk_charged - one_charged) / kStreams << " charged per stream\n";
    EXPECT_LE(chunk_heap - one_heap, chunk_charged - one_charged);
}

}  // namespace
}  // namespace orvanel::handler
