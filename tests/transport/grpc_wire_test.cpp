#include <gtest/gtest.h>

#include <algorithm>

#include "transport/grpc_framing.h"
#include "transport/grpc_headers.h"

namespace orvanel::transport {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes prefix(uint8_t flag, uint32_t n) {
    return {flag, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

std::string outcome(FrameReader::Next next) {
    if (std::holds_alternative<FrameReader::NeedMore>(next)) return "more";
    if (auto* s = std::get_if<RpcStatus>(&next)) return std::to_string(int(s->code)) + " " + s->message;
    const auto& f = std::get<FrameReader::Frame>(next);
    return "frame " + std::string(f.message.begin(), f.message.end());
}

// Frames arrive cut anywhere; a prefix is judged as soon as its five bytes are there.
TEST(FrameReader, FramesAcrossChunksAndPrefixRules) {
    FrameReader r;
    Bytes a = prefix(0, 3);
    a.push_back('a');
    r.append(Bytes(a.begin(), a.begin() + 2));
    EXPECT_EQ(outcome(r.next()), "more");
    r.append(Bytes(a.begin() + 2, a.end()));
    EXPECT_EQ(outcome(r.next()), "more");
    Bytes rest = {'b', 'c'};
    Bytes second = prefix(0, 0);
    rest.insert(rest.end(), second.begin(), second.end());
    r.append(rest);
    EXPECT_EQ(outcome(r.next()), "frame abc");
    EXPECT_EQ(outcome(r.next()), "frame ");  // a length of 0 is a whole message
    EXPECT_EQ(r.buffered(), 0u);

    struct Case {
        Bytes bytes;
        std::string want;
    } cases[] = {
        {prefix(1, 1), "13 protocol error: received message with compressed-flag but no grpc-encoding was specified"},
        {prefix(2, 1),
         "13 protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while "
         "sending request"},
        {prefix(255, 1),
         "13 protocol error: received message with invalid compression flag: 255 (valid flags are 0 and 1), while "
         "sending request"},
        {prefix(0, 4194305),
         "11 Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
        {prefix(0, 4194304), "more"},  // the limit itself passes
    };
    for (const auto& c : cases) {
        FrameReader fresh;
        fresh.append(c.bytes);
        EXPECT_EQ(outcome(fresh.next()), c.want);
    }
}

// Large messages, back to back and cut into the pieces a connection hands over, grow the buffer
// past the size where it takes huge pages and move what is left to its front: each comes out
// byte for byte.
TEST(FrameReader, LargeMessagesComeOutExactly) {
    const size_t sizes[] = {(size_t{3} << 20) + 11, 70'000, (size_t{2} << 20) - 5, 4'194'304, 0, 1};
    Bytes wire;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        Bytes m(sizes[i]);
        for (size_t j = 0; j < m.size(); ++j) m[j] = uint8_t(j * 131 + i * 7 + (j >> 16));
        Bytes p = prefix(0, uint32_t(m.size()));
        wire.insert(wire.end(), p.begin(), p.end());
        wire.insert(wire.end(), m.begin(), m.end());
        sent.push_back(std::move(m));
    }
    for (size_t chunk : {size_t{16'384}, size_t{65'531}}) {
        FrameReader r;
        size_t next = 0;
        for (size_t at = 0; at < wire.size(); at += chunk) {
            r.append(std::span(wire).subspan(at, std::min(chunk, wire.size() - at)));
            for (auto got = r.next(); std::holds_alternative<FrameReader::Frame>(got); got = r.next()) {
                const auto& f = std::get<FrameReader::Frame>(got);
                ASSERT_LT(next, sent.size());
                EXPECT_TRUE(std::ranges::equal(f.message, sent[next])) << "message " << next << " chunk " << chunk;
                ++next;
            }
        }
        EXPECT_EQ(next, sent.size()) << "chunk " << chunk;
        EXPECT_EQ(r.buffered(), 0u);
    }
}

TEST(GrpcHeaders, StatusFieldsAndPercentEncoding) {
    RpcStatus s = RpcStatus::make(Code::NotFound, "a b%é\"#<>?`{}\x7f\n~");
    s.metadata = {{"grpc-status", "0"}, {"retry-after-ms", "5"}, {"content-type", "x"}};
    Metadata out;
    append_status_fields(out, s);
    EXPECT_EQ(out, (Metadata{{"retry-after-ms", "5"},
                             {"grpc-status", "5"},
                             {"grpc-message", "a%20b%25%C3%A9%22%23%3C%3E%3F%60%7B%7D%7F%0A~"}}));
    Metadata ok;
    append_status_fields(ok, RpcStatus{});
    EXPECT_EQ(ok, (Metadata{{"grpc-status", "0"}}));  // no message, no "grpc-message"
}

TEST(GrpcHeaders, TimeoutUnitsAndMalformedValues) {
    using std::chrono::nanoseconds;
    struct Case {
        std::string value;
        std::optional<nanoseconds> want;
    } cases[] = {
        {"1H", std::chrono::hours(1)},
        {"2M", std::chrono::minutes(2)},
        {"3S", std::chrono::seconds(3)},
        {"4m", std::chrono::milliseconds(4)},
        {"5u", std::chrono::microseconds(5)},
        {"6n", nanoseconds(6)},
        {"+7S", std::chrono::seconds(7)},
        {"99999999n", nanoseconds(99999999)},
        {"+9999999m", std::chrono::milliseconds(9999999)},
        {"123456789S", std::nullopt},  // nine digits
        {"5x", std::nullopt},
        {"S", std::nullopt},
        {"+S", std::nullopt},
        {"-5S", std::nullopt},
        {"1 S", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_grpc_timeout(c.value), c.want) << c.value;
    EXPECT_GT(*parse_grpc_timeout("99999999H"), std::chrono::hours(24 * 365 * 100));  // saturates, no wrap
}

TEST(GrpcHeaders, EncodingRefusalAndDate) {
    auto gzip = unsupported_encoding("gzip");
    EXPECT_EQ(gzip.code, Code::Unimplemented);
    EXPECT_EQ(gzip.message, "Content is compressed with `gzip` which isn't supported");
    EXPECT_EQ(gzip.metadata, (Metadata{{"grpc-accept-encoding", "identity"}}));
    EXPECT_EQ(unsupported_encoding(std::string("a\xff", 2)).message,
              "Content is compressed with `[97, 255]` which isn't supported");
    EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(FrameMessage, PrefixIsFlagZeroAndBigEndianLength) {
    Bytes out;
    frame_message(out, Bytes{1, 2, 3});
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 3, 1, 2, 3}));
}

// The buffer follows the bytes that come, not the length a prefix announces, and is let go of
// once its frames are spent; capacity_for tells beforehand what an append will hold.
TEST(FrameReader, BufferGrowsWithTheBytesThatCome) {
    FrameReader r;
    Bytes head = prefix(0, 4194304);
    EXPECT_EQ(r.capacity_for(head.size()), head.size());
    r.append(head);
    EXPECT_EQ(outcome(r.next()), "more");
    EXPECT_LT(r.capacity(), 64u) << "a prefix alone reserves nothing of its message";
    size_t received = head.size();
    for (size_t chunk : {size_t(16 << 10), size_t(100 << 10), size_t(1 << 20)}) {
        const size_t expected = r.capacity_for(chunk);
        r.append(Bytes(chunk, 'x'));
        received += chunk;
        EXPECT_EQ(r.capacity(), expected);
        EXPECT_LE(r.capacity(), 2 * received) << received;
    }
    // The last chunk reaches the frame's end exactly: no room past it.
    const size_t rest = 5 + 4194304 - received;
    EXPECT_EQ(r.capacity_for(rest), 5u + 4194304);
    r.append(Bytes(rest, 'x'));
    ASSERT_EQ(outcome(r.next()).size(), 6u + 4194304);
    r.release_spent();
    EXPECT_EQ(r.capacity(), 0u);

    // A chunk that holds a frame and part of the next: the part is kept, the spent one is not.
    Bytes two = prefix(0, 1);
    two.push_back('a');
    Bytes next = prefix(0, 2);
    two.insert(two.end(), next.begin(), next.end());
    two.push_back('b');
    r.append(two);
    EXPECT_EQ(outcome(r.next()), "frame a");
    r.release_spent();
    EXPECT_EQ(r.buffered(), 6u) << "a message in part is not let go of";
    r.append(Bytes{'c'});
    EXPECT_EQ(outcome(r.next()), "frame bc");
}

}  // namespace
}  // namespace orvanel::transport
