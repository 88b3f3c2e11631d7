// One H2Session without a socket: the bytes a client sends in, the frames the session answers
// with, as a table. Frames are built and read by hand here (HPACK literals without Huffman),
// so that every byte the session sees is one the test chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/h2_session.h"

namespace orvanel::transport {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum : uint8_t {
    kData = 0,
    kHeaders = 1,
    kRstStream = 3,
    kSettings = 4,
    kPingFrame = 6,
    kGoAway = 7,
    kWindowUpdate = 8
};
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

Bytes frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload = {}) {
    const size_t n = payload.size();
    Bytes f = {uint8_t(n >> 16),      uint8_t(n >> 8),       uint8_t(n),           type,           flags,
               uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes request_head(uint32_t stream, const std::string& path, bool end_stream = false) {
    Bytes block;
    for (auto [name, value] : {std::pair<std::string, std::string>{":method", "POST"},
                               {":scheme", "http"},
                               {":path", path},
                               {":authority", "x"},
                               {"content-type", "application/grpc"},
                               {"te", "trailers"}}) {
        block.push_back(0);  // literal field, new name, not indexed
        block.push_back(uint8_t(name.size()));
        block.insert(block.end(), name.begin(), name.end());
        block.push_back(uint8_t(value.size()));
        block.insert(block.end(), value.begin(), value.end());
    }
    return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

// `messages` gRPC messages of `size` bytes each, in one DATA frame.
Bytes data(uint32_t stream, size_t messages, size_t size, bool end_stream) {
    Bytes body;
    for (size_t i = 0; i < messages; ++i) {
        body.insert(body.end(), {0, uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
        body.insert(body.end(), size, 7);
    }
    return frame(kData, end_stream ? kEndStream : 0, stream, body);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The frames in `bytes`, one word each: type, stream and what matters of the flags and payload
// ("HEADERS/1+ES", "RST_STREAM/1=NO_ERROR", "WINDOW_UPDATE/0").
std::string describe(const Bytes& bytes) {
    static const char* codes[] = {"NO_ERROR",           "PROTOCOL_ERROR",   "INTERNAL_ERROR",
                                  "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT", "STREAM_CLOSED",
                                  "FRAME_SIZE_ERROR",   "REFUSED_STREAM",   "CANCEL"};
    auto u32 = [&](size_t at) {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    auto code = [&](size_t at) {
        const uint32_t c = u32(at);
        return std::string(c < std::size(codes) ? codes[c] : std::to_string(c).c_str());
    };
    std::string out;
    for (size_t at = 0; at + 9 <= bytes.size();) {
        const size_t len = size_t(bytes[at]) << 16 | size_t(bytes[at + 1]) << 8 | bytes[at + 2];
        const uint8_t type = bytes[at + 3], flags = bytes[at + 4];
        const uint32_t stream = u32(at + 5) & 0x7FFFFFFF;
        const size_t payload = at + 9;
        std::string word;
        switch (type) {
            case kData:
                word = "DATA";
                break;
            case kHeaders:
                word = "HEADERS";
                break;
            case kRstStream:
                word = "RST_STREAM";
                break;
            case kSettings:
                word = "SETTINGS";
                break;
            case kPingFrame:
                word = "PING";
                break;
            case kGoAway:
                word = "GOAWAY";
                break;
            case kWindowUpdate:
                word = "WINDOW_UPDATE";
                break;
            default:
                word = "TYPE" + std::to_string(type);
        }
        word += "/" + std::to_string(stream);
        if ((type == kData || type == kHeaders) && (flags & kEndStream)) word += "+ES";
        if ((type == kSettings || type == kPingFrame) && (flags & kAck)) word += "+ACK";
        if (type == kRstStream) word += "=" + code(payload);
        if (type == kGoAway) word += "=" + code(payload + 4) + "@" + std::to_string(u32(payload) & 0x7FFFFFFF);
        out += (out.empty() ? "" : " ") + word;
        at = payload + len;
    }
    return out;
}

// Routes by the last path segment; operations answer at once. "Upload" keeps its request stream
// unread until the test drains it, so that its bytes stay unconsumed.
class Routes : public Dispatcher {
public:
    bool serves(std::string_view path) const override { return path.starts_with("/t.S/"); }
    std::optional<RpcStatus> intercept(CallContext&) override { return std::nullopt; }
    std::optional<Route> route(std::string_view path) const override {
        if (path == "/t.S/Echo") return Route{0, CallKind::Unary, false};
        if (path == "/t.S/Upload") return Route{1, CallKind::ClientStreaming, false};
        if (path == "/t.S/List") return Route{2, CallKind::ServerStreaming, false};
        if (path == "/t.S/Watch") return Route{3, CallKind::ServerStreaming, true};
        if (path == "/t.S/Chat") return Route{4, CallKind::Bidirectional, false};
        return std::nullopt;
    }
    // Charged to `charge`, where set, as the server's decode charges what a message holds.
    Decoded decode(Route, std::span<const uint8_t> bytes) override {
        auto message = std::make_unique<DecodedMessage>();
        if (charge) message->memory = charge->take_free(bytes.size()).value();
        return message;
    }
    void call_unary(Route, std::shared_ptr<CallContext>, std::unique_ptr<DecodedMessage>,
                    std::function<void(UnaryOutcome)> done) override {
        done(UnaryReply{{}, unary_reply});
    }
    // Streams that stay open with nothing to say until the server stops, keeping their requests
    // (as a find keeps its query value).
    void call_server_stream(Route, std::shared_ptr<CallContext>, std::unique_ptr<DecodedMessage> request,
                            std::function<void(StreamOutcome)> done) override {
        auto [tx, rx] = reply_channel(kReplyStreamCapacity);
        open_streams.push_back(std::move(tx));
        requests.push_back(std::move(request));
        // Where requests are charged, so are replies: the test charges what it makes (stream_charges).
        auto reply_charge = charge ? std::make_shared<ReplyCharge>(*charge) : nullptr;
        stream_charges.push_back(reply_charge);
        done(ReplyStream{{}, std::move(rx), std::move(reply_charge)});
    }
    void call_client_stream(Route, std::shared_ptr<CallContext> ctx, RequestStream requests,
                            std::function<void(UnaryOutcome)>) override {
        uploads.push_back(std::move(requests));
        upload_contexts.push_back(std::move(ctx));
    }
    // Its handler is busy: its requests stay queued, its reply stream open with nothing said.
    void call_bidi(Route, std::shared_ptr<CallContext>, RequestStream requests,
                   std::function<void(StreamOutcome)> done) override {
        auto [tx, rx] = reply_channel(kReplyStreamCapacity);
        open_streams.push_back(std::move(tx));
        uploads.push_back(std::move(requests));
        done(ReplyStream{{}, std::move(rx)});
    }

    Bytes unary_reply = {1, 2, 3};
    std::vector<rt::Sender<ReplyItem>> open_streams;
    std::vector<RequestStream> uploads;
    std::vector<std::shared_ptr<CallContext>> upload_contexts;
    std::vector<std::unique_ptr<DecodedMessage>> requests;
    std::vector<std::shared_ptr<ReplyCharge>> stream_charges;
    RequestMemory* charge = nullptr;
};

struct Rig {
    explicit Rig(H2Limits limits = {}, size_t memory_bytes = 64 << 20)
        : memory(memory_bytes),
          routes(std::make_shared<Routes>()),
          shared(std::make_shared<H2Shared>(routes, limits, memory)),
          session(std::make_unique<H2Session>(shared, boost::asio::make_strand(io), [] {})) {}
    ~Rig() {
        session.reset();
        routes->uploads.clear();
        routes->upload_contexts.clear();
        routes->requests.clear();
        settle();
    }
    // Runs what the calls handed to the connection's strand, until nothing is left to run.
    void settle() {
        io.restart();
        while (io.poll() > 0) io.restart();
    }
    // Feeds `in`, lets the calls act on it, and describes what the session sends back.
    std::string exchange(const Bytes& in) {
        if (!in.empty()) received = session->receive(in);
        settle();
        Bytes out;
        session->produce(out, 1 << 20);
        return describe(out);
    }
    // As exchange, with another session of the same server: a second client.
    std::string exchange(H2Session& other, const Bytes& in) {
        other.receive(in);
        settle();
        Bytes out;
        other.produce(out, 1 << 20);
        return describe(out);
    }
    // Another client of the same server, its preface sent and the server's settings acknowledged
    // (from `address` where one is given).
    std::unique_ptr<H2Session> second_client(std::optional<boost::asio::ip::address> address = std::nullopt) {
        auto client = std::make_unique<H2Session>(
            shared, boost::asio::make_strand(io), [] {}, address);
        exchange(*client, Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0));
        exchange(*client, frame(kSettings, kAck, 0));
        return client;
    }
    // Every free byte taken by others, then all that may be promised past the budget promised to
    // another take (the idle calls give it up once their strand runs): what holds them.
    std::vector<RequestMemory::Hold> all_promised() {
        std::vector<RequestMemory::Hold> held;
        auto others = memory.take(memory.limit() - memory.in_use());
        memory.add_reclaimer(&shared->idle_rooms());
        auto promised = memory.take(memory.parts().most_owed());
        EXPECT_TRUE(others && promised);
        EXPECT_EQ(memory.owed(), memory.parts().most_owed());
        for (auto* hold : {&others, &promised})
            if (*hold) held.push_back(std::move(**hold));
        return held;
    }
    // The client preface and an empty SETTINGS frame; the server's opening frames are dropped.
    void open() {
        exchange(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0));
        exchange(frame(kSettings, kAck, 0));
    }
    // As open, the client announcing a stream window of 0: it reads no reply until it opens one.
    void open_without_window() {
        const Bytes no_window = {0, 4, 0, 0, 0, 0};  // SETTINGS_INITIAL_WINDOW_SIZE = 0
        exchange(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0, no_window));
        exchange(frame(kSettings, kAck, 0));
    }
    // A charged List stream on stream 1, its head out, on a client that opened no window.
    void open_unread_list() {
        routes->charge = &memory;
        open_without_window();
        EXPECT_EQ(exchange(request_head(1, "/t.S/List") + data(1, 1, 1, true)), "HEADERS/1");
        ASSERT_EQ(routes->stream_charges.size(), 1u);
    }
    // With every free byte taken by others, takes a KiB past what is free once for each of
    // `in_order`, each time expecting the frames of the call that gave its room up.
    void expect_given_up(std::initializer_list<const char*> in_order) {
        memory.add_reclaimer(&shared->idle_rooms());
        auto others = memory.take(memory.limit() - memory.in_use());
        ASSERT_TRUE(others);
        std::vector<RequestMemory::Hold> taken;
        for (const char* given_up : in_order) {
            auto take = memory.take(memory.limit() - memory.in_use() + 1024);
            EXPECT_TRUE(take);
            if (take) taken.push_back(std::move(*take));
            EXPECT_EQ(exchange({}), given_up);
        }
        memory.remove_reclaimer(&shared->idle_rooms());
    }

    boost::asio::io_context io;
    RequestMemory memory;
    std::shared_ptr<Routes> routes;
    std::shared_ptr<H2Shared> shared;
    std::unique_ptr<H2Session> session;
    bool received = true;
};

// A gRPC client that cancels a call between choosing its stream id and sending its head resets a
// stream the server never saw (seen from the C-core client under load). It cancels nothing, and
// the client's other calls go on: the connection is not ended for it.
TEST(H2Session, AResetOfAStreamTheClientNeverOpenedLeavesTheConnectionServing) {
    Rig rig;
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Echo") + data(1, 1, 3, true)), "HEADERS/1 DATA/1 HEADERS/1+ES");
    EXPECT_EQ(rig.exchange(frame(kRstStream, 0, 5, {0, 0, 0, 8})), "");
    EXPECT_TRUE(rig.session->alive());
    EXPECT_EQ(rig.exchange(request_head(7, "/t.S/Echo") + data(7, 1, 3, true)), "HEADERS/7 DATA/7 HEADERS/7+ES");
}

TEST(H2Session, ThePrefaceIsAnsweredWithSettingsAndTheConnectionWindow) {
    Rig rig;
    EXPECT_EQ(rig.exchange(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0)),
              "SETTINGS/0 SETTINGS/0+ACK WINDOW_UPDATE/0");
    EXPECT_TRUE(rig.received);
    EXPECT_EQ(rig.exchange(frame(kPingFrame, 0, 0, Bytes(8, 1))), "PING/0+ACK");
}

TEST(H2Session, ABadPrefaceEndsTheConnectionWithoutAnAnswer) {
    Rig rig;
    const std::string http1 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(rig.exchange(Bytes(http1.begin(), http1.end())), "SETTINGS/0 WINDOW_UPDATE/0");
    EXPECT_FALSE(rig.received);
    EXPECT_FALSE(rig.session->alive());
}

// After the preface: each case's frames in, in one read, and the frames the session answers.
TEST(H2Session, FramesInFramesOut) {
    struct Case {
        const char* name;
        Bytes in;
        std::string out;
    } cases[] = {
        {"a unary call: head, its message, trailers", request_head(1, "/t.S/Echo") + data(1, 1, 3, true),
         "HEADERS/1 DATA/1 HEADERS/1+ES"},
        {"a path outside the service: trailers only", request_head(1, "/other/Echo", true), "HEADERS/1+ES"},
        {"an unknown method, answered while the client still sends: the answer, then RST_STREAM",
         request_head(1, "/t.S/Nope"), "HEADERS/1+ES RST_STREAM/1=NO_ERROR"},
        {"a message cut short by the end of the body: the status",
         request_head(3, "/t.S/Echo") + frame(kData, kEndStream, 3, {0, 0, 0, 0, 9, 1}), "HEADERS/3+ES"},
        {"DATA on stream 0: the connection ends", frame(kData, 0, 0, {1}), "GOAWAY/0=PROTOCOL_ERROR@0"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.open();
        EXPECT_EQ(rig.exchange(c.in), c.out) << c.name;
    }
}

// Frames a client sends that ask the server for nothing it keeps (PING, SETTINGS, empty DATA,
// resets of its own streams) are each allowed a burst, then end the connection ENHANCE_YOUR_CALM.
TEST(H2Session, FramesSentForNothingEndTheConnectionPastTheirBurst) {
    H2Limits limits;
    limits.control_frame_burst = 3;
    limits.control_frames_per_second = 0;
    const struct {
        const char* name;
        std::function<Bytes(uint32_t)> nth;
        uint32_t allowed;
    } cases[] = {
        {"PING", [](uint32_t) { return frame(kPingFrame, 0, 0, Bytes(8, 1)); }, 3},
        {"SETTINGS, the opening one counted", [](uint32_t) { return frame(kSettings, 0, 0); }, 2},
        {"empty DATA", [](uint32_t) { return frame(kData, 0, 1); }, 3},
        {"RST_STREAM of a stream just opened",
         [](uint32_t n) {
             const uint32_t id = 3 + 2 * n;
             return request_head(id, "/t.S/Echo") + frame(kRstStream, 0, id, {0, 0, 0, 8});
         },
         3},
    };
    for (const auto& c : cases) {
        Rig rig(limits);
        rig.open();
        rig.exchange(request_head(1, "/t.S/Upload"));
        for (uint32_t n = 0; n < c.allowed; ++n) {
            const std::string out = rig.exchange(c.nth(n));
            EXPECT_EQ(out.find("GOAWAY"), std::string::npos) << c.name << " #" << n << ": " << out;
        }
        const std::string out = rig.exchange(c.nth(c.allowed));
        EXPECT_NE(out.find("GOAWAY/0=11@"), std::string::npos) << c.name << ": " << out;  // ENHANCE_YOUR_CALM
        EXPECT_FALSE(rig.session->alive()) << c.name;
    }
}

TEST(H2Session, GoAwayOnIdleNamesTheLastStreamAndLetsItFinish) {
    Rig rig;
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Upload")), "");
    rig.session->go_away();
    EXPECT_EQ(rig.exchange({}), "GOAWAY/0=NO_ERROR@1");
    EXPECT_TRUE(rig.session->alive()) << "the open call goes on";
    EXPECT_EQ(rig.session->open_calls(), 1u);
}

// A stopping server ends a reply stream whose route never ends by itself; a finite one is left
// to finish.
TEST(H2Session, StopEndsEndlessStreamsOnly) {
    Rig rig;
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/List") + data(1, 1, 1, true) + request_head(3, "/t.S/Watch") +
                           data(3, 1, 1, true)),
              "HEADERS/1 HEADERS/3");
    rig.session->stop();
    EXPECT_EQ(rig.exchange({}), "GOAWAY/0=NO_ERROR@3 HEADERS/3+ES");
    EXPECT_EQ(rig.session->open_calls(), 1u);
}

// The idle rule, the clock moved on between two looks: a call that takes one request message
// and waits for it (or for the end after it) ends after the request wait, a message in part
// after the call idle time with nothing of it coming, however slowly it came before (with
// Cancelled, whose answer is followed by RST_STREAM as the client still sends); a request stream
// between whole messages, or before its first, and a reply stream waiting on the server, never.
TEST(H2Session, WaitingCallsEndAfterTheirWaitOrNever) {
    using std::chrono::hours;
    using std::chrono::seconds;
    const std::string ended = "HEADERS/1+ES RST_STREAM/1=NO_ERROR";
    const Bytes message_in_part = request_head(1, "/t.S/Upload") + frame(kData, 0, 1, {0, 0, 0, 0, 9, 1});
    // 128 KiB of a 1 MiB message.
    Bytes large_part = request_head(1, "/t.S/Upload") + frame(kData, 0, 1, {0, 0, 16, 0, 0});
    for (int i = 0; i < 8; ++i) large_part = large_part + frame(kData, 0, 1, Bytes(16 * 1024, 1));
    struct Case {
        const char* name;
        Bytes in;
        std::chrono::steady_clock::duration quiet;
        std::string out;
    } cases[] = {
        {"a unary call with its head only, before the request wait", request_head(1, "/t.S/Echo"), seconds(4), ""},
        {"a unary call with its head only, at the request wait", request_head(1, "/t.S/Echo"), seconds(5), ended},
        {"a unary call whose message came without the end", request_head(1, "/t.S/Echo") + data(1, 1, 3, false),
         seconds(5), ended},
        {"a request stream with a message in part, past the request wait", message_in_part, seconds(6), ""},
        {"a request stream with a message in part, at the call idle time", message_in_part, seconds(60), ended},
        {"128 KiB of a 1 MiB message, past the request wait", large_part, seconds(59), ""},
        {"a request stream between whole messages", request_head(1, "/t.S/Upload") + data(1, 2, 3, false), hours(24),
         ""},
        {"a request stream before its first message", request_head(1, "/t.S/Upload"), hours(24), ""},
        {"a reply stream waiting on the server", request_head(1, "/t.S/Watch") + data(1, 1, 1, true), hours(24), ""},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.open();
        rig.exchange(c.in);
        const auto start = std::chrono::steady_clock::now();
        rig.session->end_idle_calls(start);
        rig.session->end_idle_calls(start + c.quiet);
        EXPECT_EQ(rig.exchange({}), c.out) << c.name;
    }
}

// A call ended idle with nothing of its request come has cost what a refused call does, and its
// connection pays as for one (here past a burst of one, at a refill of none: it is read no
// more); calls whose requests began do not.
TEST(H2Session, CallsEndedIdleBeforeTheirRequestsBeganArePaidForAsRefusedCalls) {
    H2Limits limits;
    limits.control_frame_burst = 1;
    limits.control_frames_per_second = 0;
    const struct {
        Bytes in;
        bool paid;
    } cases[] = {
        {request_head(1, "/t.S/Echo") + request_head(3, "/t.S/Echo"), true},
        {request_head(1, "/t.S/Echo") + data(1, 1, 3, false) + request_head(3, "/t.S/Echo") + data(3, 1, 3, false),
         false},
    };
    for (const auto& c : cases) {
        Rig rig(limits);
        rig.open();
        rig.exchange(c.in);
        const auto start = std::chrono::steady_clock::now();
        rig.session->end_idle_calls(start);
        rig.session->end_idle_calls(start + std::chrono::seconds(5));
        rig.exchange({});
        EXPECT_EQ(rig.session->open_calls(), 0u);
        EXPECT_EQ(rig.session->paused_until(),
                  c.paid ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::time_point{});
    }
}

// A client sends its calls on one connection largely one after another: a call that waits for
// its request while its connection receives another call's bytes waits its turn, and the request
// wait counts again once the connection is quiet.
TEST(H2Session, ACallWaitsItsTurnWhileItsConnectionReceives) {
    using std::chrono::seconds;
    Rig rig;
    rig.open();
    rig.exchange(request_head(1, "/t.S/Echo") + request_head(3, "/t.S/Upload"));
    const auto start = std::chrono::steady_clock::now();
    rig.session->end_idle_calls(start);
    for (int i = 1; i <= 4; ++i) {
        rig.exchange(data(3, 1, 3, false));
        rig.session->end_idle_calls(start + seconds(4 * i));
        ASSERT_EQ(rig.exchange({}), "") << "look " << i;
    }
    rig.session->end_idle_calls(start + seconds(16 + 4));
    EXPECT_EQ(rig.exchange({}), "");
    rig.session->end_idle_calls(start + seconds(16 + 5));
    EXPECT_EQ(rig.exchange({}), "HEADERS/1+ES RST_STREAM/1=NO_ERROR");
}

// Streams whose replies never end hold their calls' state in a share of the request memory of
// their own: past it one is refused at once, and calls with work still find their room.
TEST(H2Session, EndlessStreamsHoldOnlyTheirShare) {
    Rig rig({}, 160 * 1024);  // a share of 20 KiB: two calls
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Watch") + data(1, 1, 1, true) + request_head(3, "/t.S/Watch") +
                           data(3, 1, 1, true) + request_head(5, "/t.S/Watch") + data(5, 1, 1, true)),
              "HEADERS/5+ES HEADERS/1 HEADERS/3");
    EXPECT_GE(rig.shared->endless_share().in_use(), 2 * GrpcCall::kStateBytes);
    EXPECT_EQ(rig.exchange(request_head(7, "/t.S/Echo") + data(7, 1, 3, true)), "HEADERS/7 DATA/7 HEADERS/7+ES");
}

// A client that opens several calls at once on a new connection sends their heads before their
// messages. Beside calls that hold the budget waiting for their requests, a head that finds no
// room is decided once the bytes in hand are read: the calls whose messages came among them have
// work, and take room the waiting calls give up; one whose message did not come is held for it.
TEST(H2Session, HeadsWhoseMessagesCameInTheSameBytesAreServedBesideIdleCalls) {
    Rig rig({}, 1 << 20);
    auto others = rig.memory.take((1 << 20) - 4 * 10 * 1024);
    rig.open();
    // Four calls that wait for their requests take the rest of the budget.
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Echo") + request_head(3, "/t.S/Echo") + request_head(5, "/t.S/Echo") +
                           request_head(7, "/t.S/Echo")),
              "");
    rig.memory.add_reclaimer(&rig.shared->idle_rooms());
    H2Session client(rig.shared, boost::asio::make_strand(rig.io), [] {});
    auto exchange = [&](const Bytes& in) { return rig.exchange(client, in); };
    exchange(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0));
    exchange(frame(kSettings, kAck, 0));
    EXPECT_EQ(
        exchange(request_head(1, "/t.S/Upload") + request_head(3, "/t.S/Upload") + request_head(5, "/t.S/Upload") +
                 request_head(7, "/t.S/Echo") + data(1, 1, 3, false) + data(3, 1, 3, false) + data(5, 1, 3, false)),
        "");
    EXPECT_EQ(rig.routes->uploads.size(), 3u);
    EXPECT_EQ(client.open_calls(), 4u);
    EXPECT_LE(rig.memory.in_use(), rig.memory.limit() + rig.memory.owed());
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// A head that finds no free room waits for its request's first bytes, however the reads cut
// them and whether or not its client has the server's settings, holding a part of the held
// heads' share (a sixty-fourth of the budget: fifteen heads here): they make it a call with work,
// charged from the room that calls waiting with nothing to do give up. A head past the full share
// takes a part back from the connection holding the most of it, whose oldest head is refused.
TEST(H2Session, AHeadWithoutRoomWaitsForItsRequestWithinTheHeldHeadsShare) {
    Rig rig({}, 8 << 20);
    auto others = rig.memory.take((8 << 20) - 4 * 10 * 1024);
    rig.open();
    // Four calls waiting for their requests take the rest of the budget.
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Echo") + request_head(3, "/t.S/Echo") + request_head(5, "/t.S/Echo") +
                           request_head(7, "/t.S/Echo")),
              "");
    rig.memory.add_reclaimer(&rig.shared->idle_rooms());
    const Bytes opening = Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0);
    const std::string answer = "SETTINGS/0 SETTINGS/0+ACK WINDOW_UPDATE/0";
    auto connect = [&] { return std::make_unique<H2Session>(rig.shared, boost::asio::make_strand(rig.io), [] {}); };
    auto exchange = [&](H2Session& client, const Bytes& in) {
        if (!in.empty()) client.receive(in);
        rig.settle();
        Bytes out;
        client.produce(out, 1 << 20);
        return describe(out);
    };
    // Sixteen heads alone: fifteen fill the share, the sixteenth takes the oldest one's part.
    auto first = connect();
    Bytes heads;
    for (uint32_t id = 1; id <= 31; id += 2) heads = heads + request_head(id, "/t.S/Echo");
    EXPECT_EQ(exchange(*first, opening + heads), answer + " HEADERS/1+ES RST_STREAM/1=NO_ERROR");
    EXPECT_EQ(first->open_calls(), 15u);
    // Another client's head, sent once it had the settings, its message in a later read.
    auto second = connect();
    EXPECT_EQ(exchange(*second, opening + frame(kSettings, kAck, 0) + request_head(1, "/t.S/Echo")), answer);
    EXPECT_EQ(exchange(*first, {}), "HEADERS/3+ES RST_STREAM/3=NO_ERROR");
    const size_t held = rig.shared->held_heads().in_use();
    EXPECT_EQ(exchange(*second, data(1, 1, 3, true)), "HEADERS/1 DATA/1 HEADERS/1+ES");
    EXPECT_LT(rig.shared->held_heads().in_use(), held);
    // A held head is not refused for its time: its request, when it comes, is served.
    first->end_idle_calls(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(exchange(*first, data(31, 1, 3, true)), "HEADERS/31 DATA/31 HEADERS/31+ES");
    EXPECT_LE(rig.memory.in_use(), rig.memory.limit() + rig.memory.owed());
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// A head without free room whose client ended its stream with it has its whole request: work,
// charged from the room that idle calls give up, as a request's bytes are, and not refused.
TEST(H2Session, AHeadThatEndsItsStreamIsChargedAsWork) {
    Rig rig({}, 1 << 20);
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Echo") + request_head(3, "/t.S/Echo")), "");  // idle holders
    H2Session client(rig.shared, boost::asio::make_strand(rig.io), [] {});
    rig.exchange(client, Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0));
    rig.exchange(client, frame(kSettings, kAck, 0));
    auto others = rig.memory.take_free(rig.memory.limit() - rig.memory.in_use());
    ASSERT_TRUE(others);
    rig.memory.add_reclaimer(&rig.shared->idle_rooms());
    // An upload of no messages: its call runs, with nothing to answer yet.
    EXPECT_EQ(rig.exchange(client, request_head(1, "/t.S/Upload", true)), "");
    EXPECT_EQ(rig.routes->uploads.size(), 1u);
    EXPECT_EQ(rig.exchange({}), "HEADERS/1+ES RST_STREAM/1=NO_ERROR");  // the oldest holder gave its room up
    EXPECT_LE(rig.memory.in_use(), rig.memory.limit() + rig.memory.owed());
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// Eight uploads holding a message in part (15 KiB of 64 KiB), nothing of it coming: idle holders.
// `calls` uploads, each 15 KiB of a 64 KiB message, nothing more of it coming.
Bytes uploads_in_part(uint32_t calls = 8) {
    Bytes in_part;
    for (uint32_t id = 1; id < 2 * calls; id += 2) {
        Bytes body = {0, 0, 1, 0, 0};
        body.resize(5 + (15 << 10), 7);
        in_part = in_part + request_head(id, "/t.S/Upload") + frame(kData, 0, id, body);
    }
    return in_part;
}

// A whole request that finds the room that may be promised past the budget all promised (the
// calls giving it up end on their connection's strand, after this read) waits for it, whether
// its head found room or not, and is served once it is let go of; with nothing left to give up,
// a request is refused rather than left waiting.
TEST(H2Session, WholeRequestsWaitForPromisedRoomAndAreRefusedOnlyWhenNoneComes) {
    Rig rig({}, 1 << 20);
    rig.open();
    EXPECT_EQ(rig.exchange(uploads_in_part()), "");
    H2Session client(rig.shared, boost::asio::make_strand(rig.io), [] {});
    auto exchange = [&](const Bytes& in) { return rig.exchange(client, in); };
    exchange(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0));
    exchange(frame(kSettings, kAck, 0));
    EXPECT_EQ(exchange(request_head(1, "/t.S/Echo")), "");  // its head charged
    // All that may be promised is, to another take: the holders give it up once their strand runs.
    const auto held = rig.all_promised();
    // Stream 3's head finds no room; both messages come in the same read.
    std::istringstream served(exchange(request_head(3, "/t.S/Echo") + data(3, 1, 3, true) + data(1, 1, 3, true)));
    std::multiset<std::string> frames{std::istream_iterator<std::string>(served), {}};
    EXPECT_EQ(frames, (std::multiset<std::string>{"HEADERS/1", "DATA/1", "HEADERS/1+ES", "HEADERS/3", "DATA/3",
                                                  "HEADERS/3+ES"}));
    EXPECT_EQ(rig.memory.owed(), 0u);
    // Where nothing can be promised, a request past the budget is refused, not kept waiting.
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
    auto rest = rig.memory.take_free(rig.memory.limit() - rig.memory.in_use());
    EXPECT_EQ(exchange(request_head(5, "/t.S/Echo") + data(5, 1, 3, true)), "HEADERS/5+ES");
}

// Thirty-two small whole requests in one read; what the session answers at once.
Bytes send_small_whole_requests(H2Session& client) {
    Bytes calls;
    for (uint32_t id = 1; id <= 63; id += 2) calls = calls + request_head(id, "/t.S/Echo") + data(id, 1, 3, true);
    client.receive(calls);
    Bytes out;
    client.produce(out, 1 << 20);
    return out;
}

// Whole requests whose heads found no room, waiting for promised room while all that may be
// promised is, keep their heads' state (a call's state and fields, uncharged) within the share
// kept for such waits, as they keep their bytes (a sixteenth: 64 KiB here, room for seven): past
// it they are refused, however small their requests, and those that wait are served once the
// idle holders have given their room up.
TEST(H2Session, CallsWaitingForPromisedRoomKeepTheirStateWithinTheirShare) {
    Rig rig({}, 1 << 20);
    rig.open();
    EXPECT_EQ(rig.exchange(uploads_in_part()), "");
    auto client = rig.second_client();
    const auto held = rig.all_promised();
    // Thirty-two small whole requests in one read, before the holders' strand runs.
    const Bytes out = send_small_whole_requests(*client);
    // Refused with the full text, or, past the part that calls so refused may hold (a
    // thirty-second), as streams not processed.
    std::istringstream refusals(describe(out));
    const size_t refused = size_t(std::ranges::count_if(
        std::istream_iterator<std::string>(refusals), std::istream_iterator<std::string>(),
        [](const std::string& f) { return f.ends_with("+ES") || f.ends_with("=REFUSED_STREAM"); }));
    ASSERT_LE(refused, 32u);
    const size_t waiting = 32 - refused;
    RequestMemory& share = rig.shared->awaiting_promise();
    EXPECT_LE(waiting * GrpcCall::kStateBytes, share.limit());
    EXPECT_GE(share.in_use(), waiting * GrpcCall::kStateBytes);
    EXPECT_GT(waiting, 0u);
    // The holders give their room up: every call that waited is served.
    std::istringstream served(rig.exchange(*client, {}));
    const std::vector<std::string> frames{std::istream_iterator<std::string>(served), {}};
    EXPECT_EQ(size_t(std::ranges::count_if(frames, [](const std::string& f) { return f.starts_with("DATA/"); })),
              waiting);
    EXPECT_EQ(share.in_use(), 0u);
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// One client's whole requests waiting for promised room fill the share such waits keep but its
// last part (an eighth: 16 KiB here), kept for clients holding less: another client's small whole
// request waits there, and is served once the idle holders have given their room up.
TEST(H2Session, OneClientsWaitsForPromisedRoomLeaveRoomForAnothersRequest) {
    Rig rig({}, 2 << 20);
    rig.open();
    EXPECT_EQ(rig.exchange(uploads_in_part(16)), "");
    auto many = rig.second_client(boost::asio::ip::make_address("127.0.0.2"));
    auto other = rig.second_client(boost::asio::ip::make_address("127.0.0.1"));
    const auto held = rig.all_promised();
    // Thirty-two small whole requests in one read, then the other client's, before the holders'
    // strand runs.
    send_small_whole_requests(*many);
    RequestMemory& share = rig.shared->awaiting_promise();
    EXPECT_LE(share.in_use(), share.limit() - rig.memory.parts().awaiting_kept_for_others());
    other->receive(request_head(1, "/t.S/Echo") + data(1, 1, 3, true));
    Bytes out;
    other->produce(out, 1 << 20);
    EXPECT_EQ(describe(out), "");  // waiting, not refused
    EXPECT_EQ(rig.exchange(*other, {}), "HEADERS/1 DATA/1 HEADERS/1+ES");
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// A head without room whose request bytes wait for promised room is refused once they pass the
// share kept uncharged for such bytes (a sixteenth: 64 KiB here), and pays for its refusal as any
// call refused for room does, however many events after its head it is refused.
TEST(H2Session, AHeadRefusedWhileItsBytesWaitForPromisedRoomIsPaidFor) {
    H2Limits limits;
    limits.control_frame_burst = 1;
    limits.control_frames_per_second = 0;
    Rig rig(limits, 1 << 20);
    rig.open();
    H2Session client(rig.shared, boost::asio::make_strand(rig.io), [] {});
    auto exchange = [&](const Bytes& in) { return rig.exchange(client, in); };
    exchange(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0));
    exchange(frame(kSettings, kAck, 0));
    auto others = rig.memory.take(rig.memory.limit() - rig.memory.in_use());
    ASSERT_TRUE(others);
    // A head without room, then 96 KiB of a 128 KiB message in frames of 16 KiB.
    auto upload = [](uint32_t id) {
        Bytes in = request_head(id, "/t.S/Upload");
        Bytes first = {0, 0, 2, 0, 0};
        first.resize(16 << 10, 7);
        in = in + frame(kData, 0, id, first);
        for (int i = 1; i < 6; ++i) in = in + frame(kData, 0, id, Bytes(16 << 10, 7));
        return in;
    };
    // The first refusal spends the connection's burst of one; the second is owed to a refill of none.
    EXPECT_EQ(exchange(upload(1)), "HEADERS/1+ES RST_STREAM/1=NO_ERROR");
    EXPECT_EQ(client.paused_until(), std::chrono::steady_clock::time_point{});
    EXPECT_EQ(exchange(upload(3)), "HEADERS/3+ES RST_STREAM/3=NO_ERROR");
    EXPECT_EQ(client.paused_until(), std::chrono::steady_clock::time_point::max());
}

// A call gives up its room when what it waits for is its client, and only then; what it waits
// for is counted anew when its producer makes replies the client's closed window keeps in (the
// session never asks the stream for them), and a stream whose handler has requests queued has
// work. A take that needs room gets it from the first, before an upload with a message in part
// (which may be on its way), and never from the second.
TEST(H2Session, OnlyCallsThatWaitOnTheirClientGiveUpTheirRoom) {
    Rig rig({}, 1 << 20);
    rig.open_without_window();
    const Bytes in_part = frame(kData, 0, 5, {0, 0, 0, 0, 100, 7, 7, 7});  // 3 bytes of a 100-byte message
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/List") + data(1, 1, 1, true) + request_head(3, "/t.S/Upload") +
                           data(3, 2, 1, false) + request_head(5, "/t.S/Upload") + in_part),
              "HEADERS/1");
    ASSERT_EQ(rig.routes->open_streams.size(), 1u);
    ASSERT_EQ(rig.routes->uploads.size(), 2u);
    rig.memory.add_reclaimer(&rig.shared->idle_rooms());
    auto others = rig.memory.take(rig.memory.limit() - rig.memory.in_use());
    ASSERT_TRUE(others);
    const auto past_free = [&] { return rig.memory.limit() - rig.memory.in_use() + 1024; };
    ASSERT_TRUE(rig.routes->open_streams[0].send(Bytes(100, 1)));
    EXPECT_EQ(rig.exchange({}), "");
    auto first = rig.memory.take(past_free());
    EXPECT_TRUE(first);
    EXPECT_EQ(rig.exchange({}), "RST_STREAM/1=CANCEL");
    auto second = rig.memory.take(past_free());
    EXPECT_TRUE(second);
    EXPECT_EQ(rig.exchange({}), "HEADERS/5+ES RST_STREAM/5=NO_ERROR");
    // The first upload's handler has not taken its two messages: it is working.
    EXPECT_FALSE(rig.memory.take(past_free()));
    EXPECT_EQ(rig.memory.owed(), 0u);
    EXPECT_LE(rig.memory.in_use(), rig.memory.limit());
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// A bidirectional stream whose handler has requests queued has work while its client would take
// its replies; one whose client's windows take none (it will stop at its first replies) holds its
// queued requests as idly as unread replies, and gives them up first.
TEST(H2Session, QueuedRequestsOfAStreamWhoseClientTakesNoRepliesAreGivenUp) {
    Rig rig({}, 1 << 20);
    rig.routes->charge = &rig.memory;
    rig.open_without_window();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Chat") + data(1, 4, 2 << 10, false) + request_head(3, "/t.S/Upload") +
                           data(3, 3, 1, false)),
              "HEADERS/1");
    ASSERT_EQ(rig.routes->uploads.size(), 2u);
    // The upload's handler, which has not taken its message, is working.
    rig.expect_given_up({"RST_STREAM/1=CANCEL"});
    EXPECT_LE(rig.memory.in_use(), rig.memory.limit());
}

// Between two whole messages, a request stream whose client has taken its answers (an
// InsertStream whose client reads each acknowledgement and sends on) is given up after a paused
// upload holding its buffer (and a head), though older; one whose answer its client's window
// keeps in holds it as idly as unread replies, and goes first.
TEST(H2Session, AStreamWhoseAnswersWentOutOutlastsPausedUploads) {
    const auto window = [](uint32_t stream, uint32_t bytes) {
        return frame(kWindowUpdate, 0, stream,
                     {uint8_t(bytes >> 24), uint8_t(bytes >> 16), uint8_t(bytes >> 8), uint8_t(bytes)});
    };
    const struct {
        const char* name;
        Bytes window_for_answer;  // the client's window for the stream's answer
        std::initializer_list<const char*> given_up;
    } cases[] = {
        {"its answer taken",
         window(1, 64 << 10),
         {"HEADERS/5+ES RST_STREAM/5=NO_ERROR", "HEADERS/3+ES RST_STREAM/3=NO_ERROR",
          "HEADERS/1+ES RST_STREAM/1=NO_ERROR"}},
        {"its answer held back by its client",
         {},
         {"RST_STREAM/1=CANCEL", "HEADERS/5+ES RST_STREAM/5=NO_ERROR", "HEADERS/3+ES RST_STREAM/3=NO_ERROR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({}, 1 << 20);
        rig.routes->charge = &rig.memory;
        rig.open_without_window();
        EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Chat") + data(1, 1, 100, false) + request_head(3, "/t.S/Upload") +
                               data(3, 1, 12 << 10, false) + request_head(5, "/t.S/Echo")),
                  "HEADERS/1");
        ASSERT_EQ(rig.routes->uploads.size(), 2u);
        // Each handler takes its message: the chat's answers it, the upload's keeps it in its buffer.
        for (auto& upload : rig.routes->uploads) {
            auto item = upload.next();
            auto* message = std::get_if<std::unique_ptr<DecodedMessage>>(&item);
            ASSERT_TRUE(message);
            if (&upload == &rig.routes->uploads[1])
                rig.routes->upload_contexts[0]->held->merge(std::move((*message)->memory));
        }
        ASSERT_TRUE(rig.routes->open_streams[0].send(Bytes(100, 1)));
        EXPECT_EQ(rig.exchange(c.window_for_answer), c.window_for_answer.empty() ? "" : "DATA/1");
        rig.expect_given_up(c.given_up);
    }
}

// The first `bytes` of a message of `size` bytes, its prefix among them, in one DATA frame; and
// `bytes` more of it.
Bytes message_begun(uint32_t stream, size_t size, size_t bytes) {
    Bytes body = {0, uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    body.resize(bytes, 7);
    return frame(kData, 0, stream, body);
}
Bytes message_more(uint32_t stream, size_t bytes) {
    return frame(kData, 0, stream, Bytes(bytes, 7));
}

// Twelve uploads sent at once on one connection come a frame at a time, one after another: one
// whose first frame came waits behind the others' frames, over a second on a busy link, with
// nothing of its own coming. While its connection's uploads come at a frame's worth a second for
// each message it holds in part, none is stopped by its client: they outlast another connection's
// parts of messages that nothing follows, though they hold more; and so while each sent all of
// its window that the server gave it, the server's WINDOW_UPDATEs not gone out behind its
// writes, while the socket takes those. Once their bytes stopped a second ago, or come at less
// than a frame for each (one upload coming, eleven stopped), or their windows are spent while the
// socket took none of the connection's writes (a client that reads nothing: the updates would
// never reach it), they hold their parts as idly, and the connection holding the most gives up
// first.
TEST(H2Session, UploadsWaitingBehindTheirConnectionsOthersOutlastIdleParts) {
    constexpr size_t kFrame = 16 << 10;
    constexpr uint32_t kUploads = 12;
    const struct {
        const char* name;
        size_t more;           // frames past its first on the first upload, the others' turn to come
        bool stopped;          // the connection's bytes stopped over a second ago
        bool window_spent;     // each sent its window (two frames), the server's updates not sent
        bool writes_moved;     // the socket took some of the connection's writes by that look
        const char* given_up;  // how the uploads' connection's answer starts once room is taken, or "" (the parts go)
    } cases[] = {
        {"a frame for each coming", kUploads + 1, false, false, false, ""},
        {"their first frames only", 0, false, false, false, "HEADERS/1+ES"},
        {"a frame for each, stopped a second ago", kUploads + 1, true, false, false, "HEADERS/1+ES"},
        {"less than a frame for each", 4, false, false, false, "HEADERS/3+ES"},
        {"their windows spent behind writes that move", 0, true, true, true, ""},
        {"their windows spent behind writes that do not", 0, true, true, false, "HEADERS/1+ES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Limits limits;
        if (c.window_spent) limits.stream_window = 2 * kFrame;
        Rig rig(limits, 2 << 20);
        rig.open();
        Bytes uploads;
        for (uint32_t id = 1; id < 2 * kUploads; id += 2) {
            uploads = uploads + request_head(id, "/t.S/Echo") + message_begun(id, 2 << 20, kFrame);
            if (c.window_spent) uploads = uploads + message_more(id, kFrame);
        }
        for (size_t i = 0; i < c.more; ++i) uploads = uploads + message_more(1, kFrame);
        if (c.window_spent) {
            ASSERT_TRUE(rig.session->receive(uploads));  // nothing the session makes is sent
            rig.settle();
        } else {
            EXPECT_EQ(rig.exchange(uploads), "");
        }
        const auto sent = std::chrono::steady_clock::now();
        auto parts = rig.second_client();
        Bytes held;
        for (uint32_t id : {1, 3, 5, 7})
            held = held + request_head(id, "/t.S/Echo") + message_begun(id, 4 << 20, kFrame);
        EXPECT_EQ(rig.exchange(*parts, held).find("HEADERS"), std::string::npos);
        if (c.stopped) {
            // The pace is measured over a second and a quarter at most; a look for idle calls
            // counts the calls again.
            while (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(1300))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            rig.session->end_idle_calls(std::chrono::steady_clock::now(), c.writes_moved);
        }
        rig.memory.add_reclaimer(&rig.shared->idle_rooms());
        auto others = rig.memory.take(rig.memory.limit() - rig.memory.in_use());
        ASSERT_TRUE(others);
        // Less than the parts hold: a call or two.
        auto take = rig.memory.take(2 * kFrame);
        EXPECT_TRUE(take);
        const std::string from_uploads = rig.exchange({}), from_parts = rig.exchange(*parts, {});
        // The window updates kept in go out first.
        const std::string answers = from_uploads.substr(std::min(from_uploads.find("HEADERS"), from_uploads.size()));
        if (*c.given_up == 0) {
            EXPECT_EQ(answers, "") << from_uploads;
            EXPECT_TRUE(from_parts.starts_with("HEADERS/1+ES")) << from_parts;
        } else {
            EXPECT_TRUE(answers.starts_with(c.given_up)) << from_uploads;
            EXPECT_EQ(from_parts, "");
        }
        rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
    }
}

// A reply stream keeps its request as long as its replies are made: its charge is counted with
// the call, and handed over when the call gives its room up, whenever its producer lets it go.
TEST(H2Session, AReplyStreamGivesUpTheRoomOfTheRequestItKeeps) {
    Rig rig({}, 1 << 20);
    rig.routes->charge = &rig.memory;
    rig.open_without_window();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/List") + data(1, 1, 12 << 10, true)), "HEADERS/1");
    ASSERT_EQ(rig.routes->open_streams.size(), 1u);
    ASSERT_TRUE(rig.routes->open_streams[0].send(Bytes(100, 1)));
    EXPECT_EQ(rig.exchange({}), "");
    rig.memory.add_reclaimer(&rig.shared->idle_rooms());
    auto others = rig.memory.take(rig.memory.limit() - rig.memory.in_use());
    ASSERT_TRUE(others);
    // More than its state and replies, less than those and its request.
    EXPECT_TRUE(rig.memory.take(15 << 10));
    EXPECT_EQ(rig.exchange({}), "RST_STREAM/1=CANCEL");
    EXPECT_EQ(rig.routes->requests.size(), 1u);  // still kept by its producer
    EXPECT_LE(rig.memory.in_use(), rig.memory.limit());
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// A reply stream whose producer waits for room while its client's windows are shut gives it up
// by a reset: a status in its trailers could not pass the shut window, and the call, answered in
// name only, would keep its stream open and what it holds past the room it handed over.
TEST(H2Session, AReplyStreamWaitingForRoomBehindAShutWindowIsResetWhenGivenUp) {
    Rig rig({}, 1 << 20);
    ASSERT_NO_FATAL_FAILURE(rig.open_unread_list());
    rig.routes->stream_charges[0]->set_waiting(1 << 20);  // its producer waits for a chunk's room
    rig.settle();
    rig.expect_given_up({"RST_STREAM/1=CANCEL"});
    EXPECT_EQ(rig.session->open_calls(), 0u);
}

// A bidirectional stream whose reply head is out, its client keeping its windows shut, refused
// room for its request's bytes: its status could not pass the shut windows, so it is reset, and
// its stream closes rather than stay open with the refused call.
TEST(H2Session, ARefusedStreamBehindAShutWindowIsReset) {
    Rig rig({}, 1 << 20);
    rig.open_without_window();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Chat")), "HEADERS/1");
    auto others = rig.memory.take_free(rig.memory.limit() - rig.memory.in_use());  // none left to give up
    ASSERT_TRUE(others);
    EXPECT_EQ(rig.exchange(data(1, 1, 64, false)), "RST_STREAM/1=CANCEL");
    EXPECT_EQ(rig.session->open_calls(), 0u);
}

// A reply stream whose client reads (it opened its window by a frame's worth) gives up its room
// after the idle holders, however long a busy client keeps its window shut; one whose client
// opens it a byte at a time holds its replies as idly as one that never does, and goes first.
TEST(H2Session, AReaderOutlastsIdleHoldersAndATrickleDoesNot) {
    Rig rig({}, 1 << 20);
    rig.open_without_window();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/List") + data(1, 1, 1, true) + request_head(3, "/t.S/List") +
                           data(3, 1, 1, true) + request_head(5, "/t.S/Echo")),
              "HEADERS/1 HEADERS/3");
    ASSERT_EQ(rig.routes->open_streams.size(), 2u);
    ASSERT_TRUE(rig.routes->open_streams[0].send(Bytes(100, 1)));
    ASSERT_TRUE(rig.routes->open_streams[1].send(Bytes(48 << 10, 2)));
    const auto window = [](uint32_t stream, uint32_t bytes) {
        return frame(kWindowUpdate, 0, stream,
                     {uint8_t(bytes >> 24), uint8_t(bytes >> 16), uint8_t(bytes >> 8), uint8_t(bytes)});
    };
    EXPECT_EQ(rig.exchange(window(1, 1) + window(3, 32 << 10)), "DATA/1 DATA/3 DATA/3");
    rig.expect_given_up({"RST_STREAM/1=CANCEL", "HEADERS/5+ES RST_STREAM/5=NO_ERROR", "RST_STREAM/3=CANCEL"});
}

// A client whose stream windows are wide (4 MiB) holds its reply streams back by the connection's
// window alone, which it opens as it reads them one after another: its streams are read, and
// outlast an idle head. A client that never opens it, that opened it only before the replies
// began, or that opens it while the streams' own windows stay shut, reads none of them: its
// streams go first.
TEST(H2Session, StreamsHeldByTheConnectionsWindowAreReadWhileTheClientOpensIt) {
    const auto window = [](uint32_t stream, uint32_t bytes) {
        return frame(kWindowUpdate, 0, stream,
                     {uint8_t(bytes >> 24), uint8_t(bytes >> 16), uint8_t(bytes >> 8), uint8_t(bytes)});
    };
    const auto settings = [](uint32_t stream_window) {
        return frame(kSettings, 0, 0,
                     {0, 4, uint8_t(stream_window >> 24), uint8_t(stream_window >> 16), uint8_t(stream_window >> 8),
                      uint8_t(stream_window)});
    };
    const struct {
        const char* name;
        uint32_t stream_window;
        Bytes before, after;  // sent before the replies are made, and once the connection's window shut
        std::initializer_list<const char*> given_up;
    } cases[] = {
        {"opened as it reads",
         4 << 20,
         {},
         window(0, 32 << 10),
         {"HEADERS/5+ES RST_STREAM/5=NO_ERROR", "RST_STREAM/1=CANCEL", "RST_STREAM/3=CANCEL"}},
        {"never opened",
         4 << 20,
         {},
         {},
         {"RST_STREAM/1=CANCEL", "RST_STREAM/3=CANCEL", "HEADERS/5+ES RST_STREAM/5=NO_ERROR"}},
        {"opened only before the replies",
         4 << 20,
         window(0, 32 << 10),
         {},
         {"RST_STREAM/1=CANCEL", "RST_STREAM/3=CANCEL", "HEADERS/5+ES RST_STREAM/5=NO_ERROR"}},
        {"opened, the streams' windows shut",
         0,
         {},
         window(0, 32 << 10),
         {"RST_STREAM/1=CANCEL", "RST_STREAM/3=CANCEL", "HEADERS/5+ES RST_STREAM/5=NO_ERROR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({}, 1 << 20);
        rig.exchange(Bytes(kPreface.begin(), kPreface.end()) + settings(c.stream_window));
        rig.exchange(frame(kSettings, kAck, 0) + c.before);
        EXPECT_EQ(rig.exchange(request_head(1, "/t.S/List") + data(1, 1, 1, true) + request_head(3, "/t.S/List") +
                               data(3, 1, 1, true) + request_head(5, "/t.S/Echo")),
                  "HEADERS/1 HEADERS/3");
        ASSERT_EQ(rig.routes->open_streams.size(), 2u);
        // More than the connection's window lets out, before and after a frame's worth more.
        for (auto& stream : rig.routes->open_streams)
            for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream.send(Bytes(24 << 10, 1)));
        rig.exchange({});
        rig.exchange(c.after);
        rig.expect_given_up(c.given_up);
    }
}

// Replies that found no way out since the last look, their windows open, wait on a socket: behind
// the others' on a connection whose writes moved since they began (its client reads, however long
// a busy client leaves its socket unread), they outlast an idle head; on one whose writes never
// moved they are given up first.
TEST(H2Session, StalledRepliesOfAConnectionWhoseWritesMovedAreRead) {
    for (const bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "writes moved" : "writes never moved");
        Rig rig({}, 1 << 20);
        const Bytes wide = {0, 4, 0, 0x40, 0, 0};  // SETTINGS_INITIAL_WINDOW_SIZE = 4 MiB
        rig.exchange(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0, wide));
        rig.exchange(frame(kSettings, kAck, 0) + frame(kWindowUpdate, 0, 0, {0, 0x40, 0, 0}));
        EXPECT_EQ(rig.exchange(request_head(1, "/t.S/List") + data(1, 1, 1, true) + request_head(3, "/t.S/List") +
                               data(3, 1, 1, true) + request_head(5, "/t.S/Echo")),
                  "HEADERS/1 HEADERS/3");
        ASSERT_EQ(rig.routes->open_streams.size(), 2u);
        for (auto& stream : rig.routes->open_streams) ASSERT_TRUE(stream.send(Bytes(24 << 10, 1)));
        rig.settle();  // made, never sent: the session is not asked for its frames
        // The first look sees the requests' bytes come; the second, nothing sent since.
        for (int look = 0; look < 2; ++look) rig.session->end_idle_calls(std::chrono::steady_clock::now(), moved);
        rig.memory.add_reclaimer(&rig.shared->idle_rooms());
        auto others = rig.memory.take(rig.memory.limit() - rig.memory.in_use());
        ASSERT_TRUE(others);
        auto take = rig.memory.take(rig.memory.limit() - rig.memory.in_use() + 1024);
        EXPECT_TRUE(take);
        const std::string out = rig.exchange({});
        EXPECT_TRUE(out.starts_with(moved ? "HEADERS/5+ES RST_STREAM/5=NO_ERROR" : "RST_STREAM/1=CANCEL")) << out;
        rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
    }
}

// What a call holds is counted where the reclaim looks as soon as it holds it, not at its next
// event or idle check: reply bytes made and not sent, once the frame that shut a stream's window
// is out or before the session is asked for them; and a paused bulk call's buffer, once its
// handler took its last message (on another thread). Alone, each is given up for a take
// past free that only its whole charge covers.
TEST(H2Session, WhatACallHoldsIsCountedBetweenItsEvents) {
    const auto window = [](uint32_t stream, uint32_t bytes) {
        return frame(kWindowUpdate, 0, stream,
                     {uint8_t(bytes >> 24), uint8_t(bytes >> 16), uint8_t(bytes >> 8), uint8_t(bytes)});
    };
    const auto reply_stream = [&](Rig& rig, bool sent) {
        rig.routes->charge = &rig.memory;
        EXPECT_EQ(rig.exchange(request_head(1, "/t.S/List") + data(1, 1, 1, true)), "HEADERS/1");
        ASSERT_EQ(rig.routes->open_streams.size(), 1u);
        for (int i = 0; i < 4; ++i) {
            ReplyItem reply = Bytes(32 << 10, 1);
            ASSERT_TRUE(rig.routes->stream_charges[0]->add(reply_item_charge(reply)));
            ASSERT_TRUE(rig.routes->open_streams[0].send(std::move(reply)));
        }
        if (!sent) return rig.settle();  // made, the session not asked for its frames yet
        // The client's windows (64 KiB) shut, then opened a frame's worth at a time as it reads.
        EXPECT_TRUE(rig.exchange({}).starts_with("DATA/1"));
        for (int frame_read = 0; frame_read < 2; ++frame_read)
            EXPECT_TRUE(rig.exchange(window(0, 16 << 10) + window(1, 16 << 10)).starts_with("DATA/1"));
    };
    const auto paused_bulk = [](Rig& rig) {
        rig.routes->charge = &rig.memory;
        EXPECT_EQ(
            rig.exchange(request_head(1, "/t.S/Upload") + data(1, 1, 12 << 10, false) + data(1, 1, 12 << 10, false)),
            "");
        ASSERT_EQ(rig.routes->uploads.size(), 1u);
        // Its handler takes both messages into its buffer and waits for the next one.
        for (int i = 0; i < 2; ++i) {
            auto item = rig.routes->uploads[0].next();
            auto* message = std::get_if<std::unique_ptr<DecodedMessage>>(&item);
            ASSERT_TRUE(message);
            rig.routes->upload_contexts[0]->held->merge(std::move((*message)->memory));
        }
        rig.settle();
    };
    const struct {
        const char* name;
        std::function<void(Rig&)> hold;
        const char* given_up;
    } cases[] = {
        {"replies read a frame at a time", [&](Rig& rig) { reply_stream(rig, true); }, "RST_STREAM/1=CANCEL"},
        // Nothing holds them back: the status follows what was framed.
        {"replies made, not sent yet", [&](Rig& rig) { reply_stream(rig, false); }, "HEADERS/1+ES"},
        {"a paused bulk call", paused_bulk, "HEADERS/1+ES RST_STREAM/1=NO_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({}, 1 << 20);
        rig.open();
        c.hold(rig);
        rig.memory.add_reclaimer(&rig.shared->idle_rooms());
        auto others = rig.memory.take(rig.memory.limit() - rig.memory.in_use());
        ASSERT_TRUE(others);
        // More than the call's state, less than what it holds besides.
        EXPECT_TRUE(rig.memory.take(GrpcCall::kStateBytes + (16 << 10)));
        EXPECT_EQ(rig.exchange({}), c.given_up);
        rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
    }
}

// The room a reply chunk was read into is at work until its call counts it where the reclaim
// looks (its items waiting for a client that reads none): a take refused meanwhile waits for that.
TEST(H2Session, ReplyRoomReadIntoIsAtWorkUntilItsCallCountsIt) {
    Rig rig({}, 1 << 20);
    ASSERT_NO_FATAL_FAILURE(rig.open_unread_list());
    auto room = rig.memory.take_spare(64 << 10);
    ASSERT_TRUE(room);
    ReplyItem reply = Bytes(32 << 10, 1);
    ASSERT_TRUE(rig.routes->stream_charges[0]->add(reply_item_charge(reply), std::move(*room),
                                                   RequestMemory::AtWork(rig.memory, 64 << 10)));
    EXPECT_EQ(rig.memory.at_work(), 64u << 10);
    ASSERT_TRUE(rig.routes->open_streams[0].send(std::move(reply)));
    EXPECT_EQ(rig.exchange({}), "");
    EXPECT_EQ(rig.memory.at_work(), 0u);
}

// A worked case of ARCHITECTURE's request memory page: a 3 MiB unary reply read slowly (its
// client opened its window by a frame's worth past the initial one, then left it shut) is given
// up last, after a reply nobody reads and a head whose request has not come.
TEST(H2Session, ASlowlyReadUnaryReplyOutlastsAnUnreadOneAndAnIdleHead) {
    Rig rig({}, 8 << 20);
    rig.routes->unary_reply = Bytes(3 << 20, 9);
    rig.open_without_window();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Echo") + data(1, 1, 1, true) + request_head(3, "/t.S/Echo") +
                           data(3, 1, 1, true) + request_head(5, "/t.S/Echo")),
              "HEADERS/1 HEADERS/3");
    const Bytes open_by_32k = {0, 0, 0x80, 0};
    EXPECT_EQ(rig.exchange(frame(kWindowUpdate, 0, 1, open_by_32k)), "DATA/1 DATA/1");
    rig.expect_given_up({"RST_STREAM/3=CANCEL", "HEADERS/5+ES RST_STREAM/5=NO_ERROR", "RST_STREAM/1=CANCEL"});
}

// An ask for room that lets go of a call looks at that call, not at every call its connection
// holds: a connection of 1,023 idle heads (and a reply stream, its streams at their most) gives
// them up one an ask, oldest first, each ask counting
// again no more than a couple of calls (all 1,024 of them would cost a holder that replaces each
// call it loses at once a thousand times the work of the calls it opens). A call that comes to
// wait before them between asks (a reply its client does not read) is given up first.
TEST(H2Session, AnAskForRoomLooksAtTheCallsItLetsGoOf) {
    constexpr uint32_t kHeads = 1023, kAsks = 64, unread = 2 * kHeads + 1;
    constexpr uint64_t kLooksPerAsk = 2;
    Rig rig;
    rig.open_without_window();
    Bytes heads;
    for (uint32_t id = 1; id < unread; id += 2) heads = heads + request_head(id, "/t.S/Echo");
    EXPECT_EQ(rig.exchange(heads + request_head(unread, "/t.S/List") + data(unread, 1, 1, true)),
              "HEADERS/" + std::to_string(unread));
    ASSERT_EQ(rig.session->open_calls(), kHeads + 1);
    ASSERT_EQ(rig.routes->open_streams.size(), 1u);
    // Its client's windows moved (its settings): its calls are all counted at the next look or ask.
    rig.session->end_idle_calls(std::chrono::steady_clock::now());
    rig.memory.add_reclaimer(&rig.shared->idle_rooms());
    auto others = rig.memory.take(rig.memory.limit() - rig.memory.in_use());
    ASSERT_TRUE(others);
    std::vector<RequestMemory::Hold> taken;
    // A KiB past what is free: an ask of a few KiB, which one call's state answers.
    const auto ask = [&] {
        auto take = rig.memory.take(rig.memory.limit() - rig.memory.in_use() + 1024);
        EXPECT_TRUE(take);
        if (take) taken.push_back(std::move(*take));
        return rig.exchange({});
    };
    const auto head_given_up = [](uint32_t id) {
        return "HEADERS/" + std::to_string(id) + "+ES RST_STREAM/" + std::to_string(id) + "=NO_ERROR";
    };
    for (uint32_t i = 0; i < kAsks / 2; ++i) ASSERT_EQ(ask(), head_given_up(2 * i + 1));
    ASSERT_TRUE(rig.routes->open_streams[0].send(Bytes(100, 1)));
    EXPECT_EQ(rig.exchange({}), "");
    EXPECT_EQ(ask(), "RST_STREAM/" + std::to_string(unread) + "=CANCEL");
    for (uint32_t i = kAsks / 2; i < kAsks - 1; ++i) ASSERT_EQ(ask(), head_given_up(2 * i + 1));
    EXPECT_LE(rig.session->recounted_for_room(), kLooksPerAsk * kAsks);
    rig.memory.remove_reclaimer(&rig.shared->idle_rooms());
}

// A connection gives way to a new one at the connection limit unless one of its calls has work:
// calls waiting on their client (a head, a request not come, a stream between messages) have
// none; a call whose handler runs or whose reply stream waits on the server has.
TEST(H2Session, OnlyCallsWithWorkKeepTheirConnectionFromGivingWay) {
    Rig rig;
    rig.open();
    EXPECT_FALSE(rig.session->holds_work());
    rig.exchange(request_head(1, "/t.S/Echo") + request_head(3, "/t.S/Upload") + data(3, 0, 0, false));
    EXPECT_EQ(rig.session->open_calls(), 2u);
    EXPECT_FALSE(rig.session->holds_work());
    rig.exchange(request_head(5, "/t.S/Watch") + data(5, 1, 1, true));
    EXPECT_TRUE(rig.session->holds_work());
}

// A client-streaming handler has nothing to do before its request comes: a head left idle, reset
// or given up starts none (no thread, channel or wake-up for a call that never sends); its first
// bytes or its end start it, and it reads what came. A bidirectional one may answer first.
TEST(H2Session, AnUploadsHandlerStartsWithItsRequest) {
    const struct {
        const char* name;
        std::vector<Bytes> reads;
        size_t handlers;
    } cases[] = {
        {"a head alone", {request_head(1, "/t.S/Upload")}, 0},
        {"a head, reset", {request_head(1, "/t.S/Upload"), frame(kRstStream, 0, 1, {0, 0, 0, 8})}, 0},
        {"a head, part of a message later",
         {request_head(1, "/t.S/Upload"), frame(kData, 0, 1, {0, 0, 0, 0, 9, 1})},
         1},
        {"a head, a message later", {request_head(1, "/t.S/Upload"), data(1, 1, 3, false)}, 1},
        {"a head ending its stream", {request_head(1, "/t.S/Upload", true)}, 1},
        {"a bidirectional head alone", {request_head(1, "/t.S/Chat")}, 1},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.open();
        for (const Bytes& in : c.reads) rig.exchange(in);
        EXPECT_EQ(rig.routes->uploads.size(), c.handlers) << c.name;
    }
    Rig rig;
    rig.open();
    rig.exchange(request_head(1, "/t.S/Upload"));
    rig.exchange(data(1, 2, 3, false));
    ASSERT_EQ(rig.routes->uploads.size(), 1u);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(rig.routes->uploads[0].next()))
            << "message " << i;
    // Given up before any of its request came: answered, and no handler ever ran for it.
    Rig idle;
    idle.open();
    idle.exchange(request_head(1, "/t.S/Upload"));
    idle.expect_given_up({"HEADERS/1+ES RST_STREAM/1=NO_ERROR"});
    EXPECT_TRUE(idle.routes->uploads.empty());
}

// A call refused for want of request memory is refused by the server's state, not for anything
// its client did wrong: a client whose calls keep being refused past the burst is not cut (its
// calls are answered), only read no faster than the refill lets them in.
TEST(H2Session, CallsRefusedForWantOfRoomPastTheBurstSlowTheConnectionWithoutEndingIt) {
    H2Limits limits;
    limits.control_frame_burst = 2;
    limits.control_frames_per_second = 0;
    Rig rig(limits, 1024);  // less than any call's state
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Echo", true) + request_head(3, "/t.S/Echo", true)),
              "HEADERS/1+ES HEADERS/3+ES");
    EXPECT_TRUE(rig.received);
    EXPECT_EQ(rig.session->paused_until(), std::chrono::steady_clock::time_point{});
    EXPECT_EQ(rig.exchange(request_head(5, "/t.S/Echo", true)), "HEADERS/5+ES");
    EXPECT_TRUE(rig.received);
    EXPECT_TRUE(rig.session->alive());
    EXPECT_EQ(rig.session->paused_until(), std::chrono::steady_clock::time_point::max());  // a rate of 0
}

// Calls given up to requests with work pay as refused ones do: a client that replaces each call it
// loses at once is read, past its burst, no faster than the refill pays for them.
TEST(H2Session, CallsGivenUpPastTheBurstSlowTheConnectionWithoutEndingIt) {
    H2Limits limits;
    limits.control_frame_burst = 2;
    limits.control_frames_per_second = 0;
    Rig rig(limits);
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Echo") + request_head(3, "/t.S/Echo") + request_head(5, "/t.S/Echo")),
              "");
    rig.expect_given_up({"HEADERS/1+ES RST_STREAM/1=NO_ERROR", "HEADERS/3+ES RST_STREAM/3=NO_ERROR"});
    EXPECT_EQ(rig.session->paused_until(), std::chrono::steady_clock::time_point{});
    rig.expect_given_up({"HEADERS/5+ES RST_STREAM/5=NO_ERROR"});
    EXPECT_EQ(rig.session->paused_until(), std::chrono::steady_clock::time_point::max());  // a rate of 0
    EXPECT_TRUE(rig.session->alive());
}

// A unary reply takes room as a reply stream's items do: past 1 KiB, from what is spare past the
// part kept free for requests (a sixteenth: 16 KiB of 256), so one its client may never read
// cannot take what requests are kept; refused with the full text (a trailers-only answer).
TEST(H2Session, UnaryRepliesTakeOnlySpareRoom) {
    struct Case {
        const char* name;
        size_t reply;
        bool served;
    } cases[] = {
        {"1 KiB, in its call's state", 1024, true},
        {"spare room", 200 * 1024, true},
        {"free only within the part kept for requests", 240 * 1024, false},
    };
    for (const auto& c : cases) {
        Rig rig({}, 256 * 1024);
        rig.open();
        rig.routes->unary_reply = Bytes(c.reply, 7);
        const std::string out = rig.exchange(request_head(1, "/t.S/Echo") + data(1, 1, 3, true));
        EXPECT_EQ(out.starts_with("HEADERS/1 DATA/1"), c.served) << c.name << ": " << out;
        if (!c.served) EXPECT_EQ(out, "HEADERS/1+ES") << c.name;
    }
}

// Past its own burst a connection pays into the server's pace as well, which all connections
// past theirs share: one that keeps within its own refill is still read no faster than the
// server's (here none) once the others have spent its burst, and goes on paying it once its own
// bucket has filled again; one within its own burst never waits on it.
TEST(H2Session, ConnectionsPastTheirBurstOfRefusedCallsShareTheServersPace) {
    using std::chrono::steady_clock;
    H2Limits limits;
    limits.control_frame_burst = 1;
    limits.control_frames_per_second = 10;
    limits.refused_calls_burst = 1;
    limits.refused_calls_per_second = 0;
    Rig rig(limits, 1024);  // less than any call's state
    // `calls` calls refused on the connection (from stream `first_id` on): until when it is not read.
    const auto refused = [&](uint32_t calls, uint32_t first_id = 1) {
        Bytes heads;
        for (uint32_t i = 0; i < calls; ++i) heads = heads + request_head(first_id + 2 * i, "/t.S/Echo", true);
        rig.exchange(heads);
        EXPECT_EQ(rig.session->open_calls(), 0u);  // each answered
        return rig.session->paused_until();
    };
    const auto connect = [&] {
        rig.session = std::make_unique<H2Session>(rig.shared, boost::asio::make_strand(rig.io), [] {});
        rig.open();
    };
    rig.open();
    const auto first = refused(2);  // the server's burst: its own refill only
    EXPECT_NE(first, steady_clock::time_point{});
    EXPECT_NE(first, steady_clock::time_point::max());
    // Its own bucket holds a call again 0.2 s after the first owed one.
    while (steady_clock::now() < first + std::chrono::milliseconds(200)) std::this_thread::yield();
    EXPECT_EQ(refused(1, 5), steady_clock::time_point::max());
    connect();
    EXPECT_EQ(refused(2), steady_clock::time_point::max());
    connect();
    EXPECT_EQ(refused(1), steady_clock::time_point{});
}

// A call refused for want of room keeps its objects, charged nowhere, until its answer has gone
// out. Past the part of the request memory such calls may hold for the whole server (a
// thirty-second: 32 bytes of 1 KiB, less than one call), a connection holding any is read no
// further, and a head it sends meanwhile that finds no room is refused as a stream not processed,
// no call made of it; another client's connection, holding none, is not held back. Once its
// answer has gone out, the first connection reads again.
TEST(H2Session, CallsRefusedForRoomAreHeldWithinTheirPartUntilTheirAnswersGo) {
    Rig rig({}, 1024);  // less than any call's state
    rig.open();
    auto other = rig.second_client();
    rig.received = rig.session->receive(request_head(1, "/t.S/Echo", true));
    rig.settle();
    EXPECT_TRUE(rig.session->holds_back_answers());
    EXPECT_FALSE(other->holds_back_answers());
    EXPECT_EQ(rig.exchange(request_head(3, "/t.S/Echo", true)), "HEADERS/1+ES RST_STREAM/3=REFUSED_STREAM");
    EXPECT_EQ(rig.shared->live_calls(), 0u);
    EXPECT_EQ(rig.shared->answered_calls().bytes(), 0u);
    EXPECT_FALSE(rig.session->holds_back_answers());
    EXPECT_EQ(rig.exchange(request_head(5, "/t.S/Echo", true)),
              "HEADERS/5+ES");  // a call again, refused with the full text
    EXPECT_EQ(rig.exchange(*other, request_head(1, "/t.S/Echo", true)), "HEADERS/1+ES");
}

// With automatic window updates off, request bytes reopen the window only once the handler has
// taken them: 300 messages against a request queue of 256 leave the stream's window closed
// until the handler takes what queued. (nghttp2 sends an update once half the window is taken.)
TEST(H2Session, WindowUpdatesFollowConsumptionOnly) {
    H2Limits limits;
    limits.stream_window = 4096;
    Rig rig(limits);
    rig.open();
    EXPECT_EQ(rig.exchange(request_head(1, "/t.S/Upload") + data(1, 300, 2, false)), "");
    ASSERT_EQ(rig.routes->uploads.size(), 1u);
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(rig.routes->uploads[0].next())) << i;
    EXPECT_EQ(rig.exchange({}), "WINDOW_UPDATE/1");
    for (int i = 256; i < 300; ++i)
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(rig.routes->uploads[0].next())) << i;
}

// Calls opened on connections whose client has not acknowledged the server's settings count
// against that client's share, two connections' worth of streams, until it acknowledges or the
// connection closes: past it a head is refused as a stream the server did not process, and no
// call is made of it. Another client's heads are not.
TEST(H2Session, HeadsBeforeTheSettingsAreAcknowledgedAreSharedByClient) {
    Rig rig;
    const auto flooder = boost::asio::ip::make_address("127.0.0.2");
    const auto other = boost::asio::ip::make_address("::ffff:127.0.0.1");
    auto connect = [&](const boost::asio::ip::address& client) {
        auto session = std::make_unique<H2Session>(
            rig.shared, boost::asio::make_strand(rig.io), [] {}, client);
        session->receive(Bytes(kPreface.begin(), kPreface.end()) + frame(kSettings, 0, 0));
        return session;
    };
    auto exchange = [&](H2Session& client, const Bytes& in) {
        client.receive(in);
        rig.settle();
        Bytes out;
        client.produce(out, 1 << 20);
        return describe(out);
    };
    // `n` heads from stream `first` on, each ending its call at once.
    auto heads = [](uint32_t first, uint32_t n) {
        Bytes in;
        for (uint32_t id = first; id < first + 2 * n; id += 2) in = in + request_head(id, "/other/Echo", true);
        return in;
    };
    const uint32_t streams = rig.shared->limits().max_concurrent_streams;
    auto first = connect(flooder);
    auto second = connect(flooder);
    exchange(*first, heads(1, streams));
    exchange(*second, heads(1, streams));
    EXPECT_EQ(rig.shared->calls_created(), 2u * streams);
    EXPECT_EQ(rig.shared->unsettled_heads().held(flooder), 2u * streams) << "held though the calls have ended";

    auto third = connect(flooder);
    EXPECT_EQ(exchange(*third, heads(1, 2)),
              "SETTINGS/0 SETTINGS/0+ACK WINDOW_UPDATE/0 RST_STREAM/1=REFUSED_STREAM RST_STREAM/3=REFUSED_STREAM");
    EXPECT_EQ(rig.shared->calls_created(), 2u * streams);
    auto newcomer = connect(other);
    EXPECT_EQ(exchange(*newcomer, heads(1, 1)), "SETTINGS/0 SETTINGS/0+ACK WINDOW_UPDATE/0 HEADERS/1+ES");

    // Acknowledged, a connection lets its part go; closed, too.
    EXPECT_EQ(exchange(*first, frame(kSettings, kAck, 0) + heads(2 * streams + 1, 1)),
              "HEADERS/" + std::to_string(2 * streams + 1) + "+ES");
    EXPECT_EQ(exchange(*third, heads(5, 1)), "HEADERS/5+ES");
    second.reset();
    EXPECT_EQ(rig.shared->unsettled_heads().held(flooder), 1u);
    third.reset();
    EXPECT_EQ(rig.shared->unsettled_heads().held(flooder), 0u);
}

}  // namespace
}  // namespace orvanel::transport
