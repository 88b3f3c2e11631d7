// One gRPC call on one HTTP/2 stream: its head runs the interceptor and the router, its body
// is read into request messages, and its reply is framed (by its ReplyWriter) for the session
// to send. Lives on the connection's strand; events from other threads reach it posted there.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/call_session.h"
#include "transport/dispatcher.h"
#include "transport/grpc_framing.h"
#include "transport/h2_limits.h"
#include "transport/reply_writer.h"
#include "transport/streams.h"

namespace orvanel::transport {

class GrpcCall : public std::enable_shared_from_this<GrpcCall> {
public:
    // `state` is the share of the request memory that the call's own state holds, its header
    // fields added as they come; none when the request memory had no room for it: the call is
    // then refused once its head is in, and keeps nothing of the head meanwhile.
    GrpcCall(CallSession& session, int32_t stream_id, std::optional<RequestMemory::Hold> state);

    // What an open call holds besides its header fields (charged as they come): the call with
    // its context, and its stream in the HTTP/2 session; about 5 KiB measured, rounded up.
    static constexpr size_t kStateBytes = 8 * 1024;
    ~GrpcCall();

    // Request head or trailers, one field at a time; false: the header block is too large, or
    // trailers find no room in the request memory.
    bool on_header(std::string_view name, std::string_view value, bool trailers);
    void on_head_end();
    // Trailers end the body: an unfinished frame before them is dropped without a status.
    void on_trailers_end() { trailers_seen_ = true; }
    void on_data(std::span<const uint8_t> bytes);
    // The client ended its body (END_STREAM, on DATA or on trailers).
    void on_remote_end();
    // The stream is gone: answered, reset by the client, or its connection ended. A call not
    // answered yet is abandoned: its handler sees the cancel and its result is dropped.
    void on_closed();
    // The session's data source: how many reply bytes (at most `length`) the next DATA frame
    // carries, or defer, or end the body (submitting trailers). The bytes stay in the chunk
    // until write_body appends them to what the connection sends.
    ssize_t read_body(size_t length, uint32_t* data_flags);
    void write_body(std::vector<uint8_t>& out, size_t length);
    // The server is stopping: a reply stream that would never end by itself ends now.
    void stopping();
    // Looked at a few times per call idle time (and request wait): why the call is to end, once
    // it has waited on its client (for the rest of its head, a request message or the rest of
    // one, or window to send what it has ready) with nothing moving for the call idle time, or,
    // for a call that takes one request message and waits for it, for the request wait; or once
    // a request message it reads in part comes slower than the message rate. A request stream
    // between whole messages waits on its client as long as the client likes.
    std::optional<std::string> idle_check(std::chrono::steady_clock::time_point now);
    // Ends an idle call: with Cancelled `why`, or by a reset when reply bytes wait for the
    // client's window (the status could not pass them) or the request head is incomplete.
    void end_idle(const std::string& why);

    // What the call waits for with nothing to do; its share of the request memory is counted
    // in its connection's IdleRoom by that, once note_waiting has looked.
    Waiting waiting() const;
    void note_waiting();
    // Request items queued for the handler and not yet taken: a stream with work.
    bool handler_has_items() const;
    // Ends the call for a request that needs its room (a reset while its head is incomplete,
    // else ResourceExhausted) and hands its share over at once: dropped, it is given back.
    RequestMemory::Hold give_up_room();

    bool remote_ended() const { return remote_ended_; }
    // Its state was lent room that was not free: its header fields may be too.
    void lent_room() { lent_ = true; }
    // Its head did not fit the request memory: it is refused.
    bool refused_for_room() const { return over_budget_; }
    // Starts an operation held back until the received bytes were read, unless the call has
    // ended meanwhile.
    void start_deferred();

private:
    struct OperationEnd;
    void start_deadline();
    void start_request_stream();
    bool grow_state(size_t bytes, bool trailers);
    RpcStatus memory_full() const;
    void pump_request();
    void request_began();
    void end_of_body();
    void request_failed(RpcStatus status);
    void deliver(RequestItem item, size_t bytes, bool last);
    void flush_pending();
    void settle_queued_bytes();
    void start_operation();
    void run_operation();
    void unary_done(UnaryOutcome outcome);
    void stream_started(StreamOutcome outcome);
    void send_head(const Metadata& metadata);
    void finish(const RpcStatus& status);
    void abandon_request();
    void release_request_bytes();
    void consume(size_t bytes);
    void send_trailers(const RpcStatus& status, uint32_t* data_flags);
    bool waits_on_client() const;
    bool waits_for_one_message() const;
    bool reads_message_in_part() const;
    bool message_too_slow(std::chrono::steady_clock::time_point now) const;
    std::chrono::milliseconds quiet_limit() const;
    bool reply_ready() const;
    // A callback for other threads: runs `fn` on the strand, if the call is still open then.
    template <typename F>
    auto posted(F fn);
    rt::Task resume_waker();

    CallSession* session_;
    std::shared_ptr<H2Shared> shared_;
    const int32_t id_;
    std::shared_ptr<CallContext> ctx_;
    RequestMemory::Hold state_;
    bool over_budget_ = false;
    // Lent room that was not free, on its connection's credit, and its request has not begun.
    bool lent_ = false;
    bool message_came_ = false;  // request bytes (or the end of the request) came
    // Bumped by whatever moves on the stream (bytes in, bytes out); idle_check compares.
    uint64_t activity_ = 0;
    uint64_t activity_seen_ = 0;
    std::chrono::steady_clock::time_point quiet_since_;
    // What note_waiting last counted in the IdleRoom.
    Waiting counted_ = Waiting::kNone;
    size_t counted_bytes_ = 0;
    bool head_ended_ = false;
    Metadata trailers_;
    size_t header_bytes_ = 0;
    std::optional<Route> route_;
    bool streaming_request_ = false;

    // Its share of the room of calls whose reply streams never end, once it is one.
    RequestMemory::Hold endless_;

    // Request side.
    FrameReader reader_;
    RequestMemory::Hold buffer_;  // the reader's buffer, charged before it grows
    // The message the reader holds in part (or, before any, the request): since when it has
    // been waited for, and what came of it.
    std::chrono::steady_clock::time_point part_since_;
    size_t part_bytes_ = 0;
    size_t unconsumed_ = 0;  // received and not yet acknowledged to the client's window
    bool reading_ = false;   // the body is read into messages
    bool remote_ended_ = false;
    bool trailers_seen_ = false;
    bool body_ended_ = false;  // the end of the body has been acted on
    std::unique_ptr<DecodedMessage> first_;
    std::optional<rt::Sender<RequestItem>> tx_;
    CancelFlag cancelled_;
    std::optional<RequestStream> requests_;  // until the operation takes it
    std::optional<RequestItem> pending_;
    size_t pending_bytes_ = 0;
    bool pending_last_ = false;
    bool blocked_ = false;  // the handler has not taken enough: read no further
    std::deque<size_t> queued_sizes_;
    size_t queued_bytes_ = 0;

    // Reply side.
    std::unique_ptr<boost::asio::steady_timer> deadline_;
    bool running_ = false;  // an operation has been started and has not answered
    bool head_sent_ = false;
    bool finished_ = false;  // the final reply (status reply or trailers) is decided
    ReplyWriter reply_;
};

}  // namespace orvanel::transport
