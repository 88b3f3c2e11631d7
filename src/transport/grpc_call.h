// One gRPC call on one HTTP/2 stream: its head runs the interceptor and the router, its body
// is read into request messages (by its RequestReader), and its reply is framed by its
// ReplyWriter, the session's data source for the body. Lives on the connection's strand; events
// from other threads reach it posted there.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/call_session.h"
#include "transport/dispatcher.h"
#include "transport/grpc_framing.h"
#include "transport/h2_limits.h"
#include "transport/repaid_retry.h"
#include "transport/reply_writer.h"
#include "transport/request_reader.h"
#include "transport/streams.h"

namespace orvanel::transport {

class GrpcCall : public std::enable_shared_from_this<GrpcCall> {
public:
    // A call's life, in three parts that move on their own: what the server does with the
    // request body, how far the client has sent it, and what the call has answered (a request
    // stream is read while its replies go out; the client may end its side at any point). Each
    // part moves only as enter() allows (the moves are listed in grpc_call.cpp):
    //
    //   Read:   kHead ──> kAwaiting ──> kReading <──> kHeldBack        (any of them ──> kDone)
    //   Client: kSending ──> kEnded | kEndedByTrailers
    //   Reply:  kNone ──> kHeadSent ──> kFinal ──> kClosed             (kNone ──> kFinal; any ──> kClosed)
    enum class Read : uint8_t {
        kHead,      // the request head is coming
        kAwaiting,  // the body is read into messages; none of the request has come yet
        kReading,   // the body is read into messages, the request has begun to come
        kHeldBack,  // as kReading, but the handler has not taken enough: read no further
        kDone,      // the body is not read (any more): ended, failed, refused or abandoned
    };
    enum class Client : uint8_t {
        kSending,
        kEnded,            // END_STREAM on DATA or on the head
        kEndedByTrailers,  // trailers, which end the body: a message in part is dropped silently
    };
    enum class Reply : uint8_t {
        kNone,      // nothing sent: the head waits for the operation's answer
        kHeadSent,  // the reply head is out; messages and then the trailers follow
        kFinal,     // the final reply is decided: a status reply, the trailers, or a reset
        kClosed,    // the stream is gone
    };

    // `room` is the share of the request memory that the call's own state holds, its header
    // fields added as they come; none when the request memory had no room for it: the call is
    // then refused once its head is in, and keeps nothing of the head meanwhile.
    GrpcCall(CallSession& session, int32_t stream_id, std::optional<RequestMemory::Hold> room);

    // What an open call holds besides its header fields (charged as they come): the call with
    // its context, and its stream in the HTTP/2 session; about 5 KiB measured, rounded up.
    static constexpr size_t kStateBytes = 8 * 1024;
    ~GrpcCall();

    // The events the session hands the call. Each is followed by recount(), as is everything
    // that reaches the call from other threads (its header fields are counted once its head is in).
    //
    // Request head or trailers, one field at a time; false: the header block is too large, or
    // trailers find no room in the request memory.
    bool on_header(std::string_view name, std::string_view value, bool trailers);
    void on_head_end();
    void on_data(std::span<const uint8_t> bytes);
    // A DATA frame with bytes has been received whole (its bytes came by on_data); `length` is
    // what it took of the stream's window.
    void on_data_frame_end(size_t length) {
        ++data_frames_;
        window_taken_ += length;
    }
    // A WINDOW_UPDATE of the stream went out: its client may send `increment` bytes more.
    void on_window_sent(uint32_t increment) { window_given_ += increment; }
    // The client ended its body: END_STREAM on DATA or on a header block, trailers when
    // `trailers` (an unfinished frame before them is then dropped without a status).
    void on_remote_end(bool trailers);
    // The stream is gone: answered, reset by the client, or its connection ended. A call not
    // answered yet is abandoned: its handler sees the cancel and its result is dropped.
    void on_closed();
    // The server is stopping: a reply stream that would never end by itself ends now.
    void stopping();
    // Looked at a few times per call idle time (and request wait): why the call is to end, once
    // it has waited on its client (for the rest of its head, a request message or the rest of
    // one, or window to send what it has ready) with nothing moving for the call idle time, or,
    // for a call that takes one request message and waits for it, for the request wait. A call
    // waiting for request bytes is not quiet while its connection moves (`connection_moving`:
    // request bytes received or reply bytes sent since the last look): its client sends its
    // other calls' first, or waits for a window update behind the server's replies. A request
    // stream between whole messages waits on its client as long as the client likes.
    std::optional<std::string> idle_check(std::chrono::steady_clock::time_point now, bool connection_moving);
    // Ends an idle call: with Cancelled `why`, or by a reset when reply bytes wait for the
    // client's window (the status could not pass them) or the request head is incomplete.
    void end_idle(const std::string& why);
    // Ends the call for a request that needs its room (a reset while its head is incomplete, its
    // reply bytes wait for its client, or its client, not reading, keeps its windows shut after
    // its reply head; else ResourceExhausted) and hands its share over:
    // dropped, it is given back (recount the call first). What its replies were charged is
    // given back at once, and added to `released`.
    RequestMemory::Hold give_up_room(size_t& released);
    // Starts an operation, or hands its request stream's end to it, held back until the
    // received bytes were read, unless the call has ended meanwhile.
    void start_deferred();

    // A reply stream whose producer waits for room while its client reads (its window is open)
    // has work: room that calls waiting with nothing to do give up is taken for it, where there
    // is any.
    void offer_room();
    // What the call waits for with nothing to do: a function of its state and of what it holds.
    Waiting waiting() const;
    // The server has work to do for it: it neither waits on its client (above) nor is answered,
    // or its client moves bytes (an upload coming within the last second, or on a connection whose
    // uploads come at pace, a reply stream whose client reads it, its window shut for a moment as
    // a client that reads keeps it).
    bool has_work() const;
    // Counts the call's share of the request memory in its connection's IdleRoom as what it now
    // waits for: the one writer of that tally. Returns what it counted (waiting()).
    Waiting recount();
    // What recount last counted it as.
    Waiting counted() const { return counted_.kind(); }
    // Request items queued for the handler and not yet taken: a stream with work.
    bool handler_has_items() const;

    bool remote_ended() const { return client_ != Client::kSending; }
    // Runs `fn(*this)`, an event of the call (the session's, or one posted to it): a call it leaves
    // refused for want of room, or given up for it, is paid for by its connection
    // (CallSession::refused_for_room), once, whatever answered it so. Every payment is made here.
    template <typename F>
    void paying(F&& fn) {
        const bool answered = answered_for_room();
        fn(*this);
        if (answered || !answered_for_room() || !session_) return;
        session_->refused_for_room();
        // Its objects stay until its answer has gone out: counted as such where it holds no room.
        if (room_.bytes() == 0 && !answered_.counted()) answered_ = session_->answered(kStateBytes);
    }
    // It is refused for want of room (its head, or work that found none), or ended idle before
    // any of its request came, which costs as much.
    bool refused_for_room() const { return refused_; }
    // Its head found no room: it waits, its state and fields uncharged, for the end of the bytes
    // in hand (decide_head), unless its request begins among them.
    bool head_deferred() const { return uncharged_ != 0 && read_ == Read::kAwaiting && !decided(); }
    // At the end of the bytes in hand (and at each look for idle calls): a deferred head whose
    // request has not begun is charged from free room where there is any, else held for its
    // request's first bytes (CallAdmission::hold), else refused; one whose client ended its stream
    // is work.
    void decide_head();
    bool head_in() const { return read_ != Read::kHead; }
    // What its held head keeps of the held heads' share (none once it is charged or ended); and
    // its refusal, where a newer head needs that share.
    size_t head_held() const { return head_hold_.bytes(); }
    void refuse_held_head() { refuse_head(); }
    int32_t id() const { return id_; }

private:
    struct OperationEnd;

    void enter(Read to);
    void enter(Client to);
    void enter(Reply to);
    // Nothing of its request body has come (its head, whole or not, at most).
    bool request_unbegun() const { return read_ == Read::kHead || read_ == Read::kAwaiting; }
    // The body is read into messages (held back or not).
    bool reading() const { return read_ == Read::kAwaiting || read_ == Read::kReading || read_ == Read::kHeldBack; }
    // The body is read and the handler keeps up: the next message may be decoded.
    bool reads_on() const { return read_ == Read::kAwaiting || read_ == Read::kReading; }
    // The handler has not taken enough (or the last item waits for room): read no further.
    bool held_back() const { return read_ == Read::kHeldBack || request_.holds_item(); }
    // Lets the reader go on once the handler has taken enough.
    void let_read_on();
    void stop_reading();
    // The final reply is decided (or the stream is gone).
    bool decided() const { return reply_ == Reply::kFinal || reply_ == Reply::kClosed; }
    bool streaming_request() const;
    // Runs `fn` as an event of the call, if its stream is still open, and recounts it.
    template <typename F>
    void event(F&& fn);

    void start_deadline();
    void start_request_stream();
    void open_request_stream();
    bool charge_head(bool work);
    bool charge_work(size_t more);
    bool room_for(size_t bytes);
    void room_repaid();
    void refuse_work();
    void reset_stream();
    bool head_may_wait();
    void refuse_head();
    RpcStatus memory_full() const;
    void pump_request();
    void follow(const RequestReader::Step& step);
    // Opens the client's window for the request bytes received since it was last opened.
    void acknowledge();
    bool client_takes_replies() const;
    bool client_reads() const;
    static constexpr size_t kReaderWindow = kFrameWorth;
    void request_began();
    void end_of_body();
    void request_failed(RpcStatus status);
    void start_operation();
    void run_operation();
    void unary_done(UnaryOutcome outcome);
    void stream_started(StreamOutcome outcome);
    void send_head(const Metadata& metadata);
    void finish(const RpcStatus& status);
    void abandon_request();
    void consume(size_t bytes);
    bool waits_on_client() const;
    bool waits_for_one_message() const;
    bool waits_for_request_bytes() const;
    std::chrono::milliseconds quiet_limit() const;
    bool reply_ready() const;
    bool reply_held_back() const;
    // Its replies so far all went out, the last within kMovedWithin.
    bool answered_lately() const;
    // Its handler has requests queued, and its client's windows would not take its replies.
    bool work_held_back() const;
    bool trailers_shut_in() const;
    // A callback for other threads: runs `fn` on the strand, if the call is still open then.
    template <typename F>
    auto posted(F fn);
    rt::Task resume_waker();
    rt::Task reader_waker(RequestReader::Wake wake);

    CallSession* session_;  // null once the stream is gone
    std::shared_ptr<H2Shared> shared_;
    const int32_t id_;
    std::shared_ptr<CallContext> ctx_;

    // The call's life (see above).
    Read read_ = Read::kHead;
    Client client_ = Client::kSending;
    Reply reply_ = Reply::kNone;

    // Its room: the share of the request memory its state holds; none (or not enough for its
    // head's fields, or no share of the endless calls' room) makes it refused once its head is in.
    RequestMemory::Hold room_;
    bool refused_ = false;  // refused_for_room
    // Its room given up to a request with work: a client that replaces such calls at once costs
    // what one whose calls are refused does.
    bool given_up_ = false;
    bool answered_for_room() const { return refused_ || given_up_; }
    // Its objects, once it is answered for want of room holding no room (refused, or given up):
    // counted until it is gone.
    AnsweredCalls::Entry answered_;
    // What its state and header fields hold that was not charged, its head having found no
    // room: at most a call's state and one header list, until the end of the bytes in hand or,
    // held, its request's first bytes.
    size_t uncharged_ = 0;
    bool head_waits_ = false;  // kept by its session to be decided
    // A head held for its request's first bytes: its uncharged share of the heads so held, or its
    // wait for that share.
    CallAdmission::HeldHead head_hold_;
    // Its request's bytes (and its head, if it found no room) refused room while all that may be
    // promised was: kept uncharged, read no further, until they are taken or refused.
    CallAdmission::WorkWait work_wait_;
    // Its share of the room of calls whose reply streams never end, once it is one.
    RequestMemory::Hold endless_;
    // offer_room asks again once promised room is let go of.
    RepaidRetry offer_retry_;
    // What recount last counted in its connection's IdleRoom.
    IdleCount counted_;

    // Bumped by whatever moves on the stream (bytes in, bytes out); idle_check compares.
    uint64_t activity_ = 0;
    uint64_t activity_seen_ = 0;
    // What its client had taken of the connection (CallSession::client_took) when its reply head
    // went out: a whole frame more since, while the stream's own window would take one, its client
    // reads what the connection holds back (client_reads).
    uint64_t client_took_at_head_ = 0;
    // When request bytes of a DATA frame past its first last came (a message in part whose bytes
    // keep coming is an upload on its way): a client that moved them within kMovedWithin is moving.
    std::chrono::steady_clock::time_point request_bytes_at_{};
    uint32_t data_frames_ = 0;  // DATA frames with bytes received whole
    // What its DATA frames took of its stream's window, and what the server's WINDOW_UPDATEs gave
    // back once they went out: a client that sent all it was given waits on the server.
    uint64_t window_taken_ = 0;
    uint64_t window_given_ = 0;
    bool window_spent() const;
    // It waits for the rest of a message in part, counted so by its session (message_in_part):
    // its connection's uploads move while they come at a frame's worth a second for each such.
    bool in_part_ = false;
    void count_in_part();
    // When a reply frame of its last went out: a request stream whose replies have all gone out
    // since is in a conversation its client drives (it reads each answer and sends on), not held
    // by it, for kMovedWithin.
    std::chrono::steady_clock::time_point reply_sent_at_{};
    bool moved_lately(std::chrono::steady_clock::time_point at) const {
        return std::chrono::steady_clock::now() - at < kMovedWithin;
    }
    std::chrono::steady_clock::time_point quiet_since_;
    size_t header_bytes_ = 0;
    std::optional<Route> route_;

    // Request side.
    RequestReader request_;
    CancelFlag cancelled_;
    // What waits for the end of the received bytes (H2Session::start_held_calls).
    enum class Held : uint8_t { kNothing, kOperation, kEnd };
    Held held_ = Held::kNothing;
    bool stream_open_ = false;  // its request stream handed to its handler (open_request_stream)

    // Reply side.
    std::unique_ptr<boost::asio::steady_timer> deadline_;
    ReplyWriter writer_;
};

}  // namespace orvanel::transport
