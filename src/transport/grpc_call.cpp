#include "transport/grpc_call.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/check.h"
#include "transport/grpc_headers.h"

namespace orvanel::transport {

namespace {

RpcStatus budget_exhausted() {
    return RpcStatus::make(Code::ResourceExhausted, "server request buffers are full; try again later");
}

// A stream whose replies never end refused past the share of the request memory such streams
// hold: its text names that share, not the budget, which may be nearly empty.
RpcStatus endless_share_full(std::string_view rpc, size_t share) {
    return RpcStatus::make(Code::ResourceExhausted, std::string(rpc) +
                                                        ": server subscription share of request memory full (" +
                                                        std::to_string(share) + " bytes); retry later");
}

// "/package.Service/Method" -> "Method": the name a refusal gives the call.
std::string_view method_name(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

// The moves each part of a call's life may make (the header draws them); any other is a fault of
// the call's own code, never of its client: what a client may repeat (its end) is looked at first.
template <typename S>
struct Move {
    S from, to;
};
using Read = GrpcCall::Read;
using Client = GrpcCall::Client;
using Reply = GrpcCall::Reply;
constexpr Move<Read> kReadMoves[] = {
    {Read::kHead, Read::kAwaiting},    {Read::kHead, Read::kDone},      // its head is served, or not
    {Read::kAwaiting, Read::kReading}, {Read::kAwaiting, Read::kDone},  // its request begins to come
    {Read::kReading, Read::kHeldBack}, {Read::kReading, Read::kDone},   // the handler falls behind
    {Read::kHeldBack, Read::kReading}, {Read::kHeldBack, Read::kDone},  // and catches up
};
constexpr Move<Client> kClientMoves[] = {
    {Client::kSending, Client::kEnded},
    {Client::kSending, Client::kEndedByTrailers},
};
constexpr Move<Reply> kReplyMoves[] = {
    {Reply::kNone, Reply::kHeadSent}, {Reply::kHeadSent, Reply::kFinal},  // head, then trailers
    {Reply::kNone, Reply::kFinal},                                        // a status reply or a reset
    {Reply::kNone, Reply::kClosed},   {Reply::kHeadSent, Reply::kClosed}, {Reply::kFinal, Reply::kClosed},
};

template <typename S, size_t N>
bool allowed(const Move<S> (&moves)[N], S from, S to) {
    return std::any_of(std::begin(moves), std::end(moves),
                       [&](const Move<S>& m) { return m.from == from && m.to == to; });
}

}  // namespace

void GrpcCall::enter(Read to) {
    ORVANEL_CHECK(allowed(kReadMoves, read_, to), "a call's request side moved out of turn");
    read_ = to;
}

void GrpcCall::enter(Client to) {
    ORVANEL_CHECK(allowed(kClientMoves, client_, to), "a call's client side moved out of turn");
    client_ = to;
}

void GrpcCall::enter(Reply to) {
    ORVANEL_CHECK(allowed(kReplyMoves, reply_, to), "a call's reply moved out of turn");
    reply_ = to;
}

void GrpcCall::let_read_on() {
    if (read_ == Read::kHeldBack) enter(Read::kReading);
}

void GrpcCall::stop_reading() {
    if (read_ != Read::kDone) enter(Read::kDone);
}

bool GrpcCall::streaming_request() const {
    return route_ && (route_->kind == CallKind::ClientStreaming || route_->kind == CallKind::Bidirectional);
}

GrpcCall::GrpcCall(CallSession& session, int32_t stream_id, std::optional<RequestMemory::Hold> room)
    : session_(&session),
      shared_(session.shared_ptr()),
      id_(stream_id),
      ctx_(std::make_shared<CallContext>()),
      room_(room ? std::move(*room) : RequestMemory::Hold{}),
      uncharged_(room ? 0 : kStateBytes),
      counted_(session.idle_room()),
      quiet_since_(std::chrono::steady_clock::now()),
      request_(shared_->memory(), [this](RequestReader::Wake wake) { return reader_waker(wake); }) {
    shared_->call_created();
    ctx_->connection = session.inbox()->scheduler();
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    ctx_->cancelled = cancelled_;
    ctx_->held = std::make_shared<SharedHold>();
}

GrpcCall::~GrpcCall() {
    shared_->call_destroyed();
}

template <typename F>
void GrpcCall::event(F&& fn) {
    if (!session_) return;
    paying([&](GrpcCall&) { fn(); });
    recount();
}

// A callback for other threads (channel wake-ups): hands `fn` to the session's inbox, whose
// pass wakes the connection once after it.
template <typename F>
auto GrpcCall::posted(F fn) {
    return [weak = weak_from_this(), inbox = session_->inbox(), fn = std::move(fn)]() mutable {
        inbox->post([weak, fn]() mutable {
            if (auto self = weak.lock()) self->event([&] { fn(*self); });
        });
    };
}

// The reply source's wake-up. A producer running among the connection's own tasks (a
// subscription's forwarding) resumes the stream in place, and its frames leave with that
// pass's flush; from anywhere else, or while the session is producing frames (a stream
// resumed inside its own read would then be deferred again), the resume is posted.
rt::Task GrpcCall::resume_waker() {
    return [weak = weak_from_this(), inbox = session_->inbox(),
            post_resume = posted([](GrpcCall& c) { c.session_->resume(c.id_); })]() mutable {
        if (inbox->running_tasks_here()) {
            auto self = weak.lock();
            if (!self || !self->session_) return;
            if (!self->session_->producing()) return self->session_->resume(self->id_);
        }
        post_resume();
    };
}

// A wake-up its reader armed: the reader says what it came to, and the call follows.
rt::Task GrpcCall::reader_waker(RequestReader::Wake wake) {
    return posted([wake](GrpcCall& c) { c.follow(c.request_.woken(wake, c.read_ == Read::kHeldBack)); });
}

bool GrpcCall::on_header(std::string_view name, std::string_view value, bool trailers) {
    const size_t field = name.size() + value.size() + 32;
    header_bytes_ += field;
    if (header_bytes_ > session_->shared().limits().max_header_list_bytes) return false;
    if (!name.empty() && name[0] == ':') {
        if (name == ":path" && !trailers) ctx_->path.assign(value);  // kept even over the budget: it names the refusal
        return true;
    }
    if (refused_) return true;
    if (trailers) {
        if (uncharged_ != 0) return true;                                   // refused once the bytes in hand are read
        if (!session_->admission().grow(room_, field, true)) return false;  // trailers are work
        request_.add_trailer(name, value);
        return true;
    }
    // Past the room, its fields are kept uncharged (a header list at most) until its head is
    // decided: its request may be among the bytes in hand.
    if (uncharged_ != 0 || !session_->admission().grow(room_, field, false)) {
        if (!head_may_wait()) return true;
        uncharged_ += field;
    }
    ctx_->metadata.emplace_back(std::string(name), std::string(value));
    return true;
}

void GrpcCall::on_head_end() {
    // A call that gave up its room before its head ended is reset, and nothing of it starts:
    // nghttp2 hands on no more of a stream the server resets, but a move out of turn would end
    // the server, so the call does not count on it.
    if (read_ != Read::kHead) return;
    ++activity_;
    header_bytes_ = 0;  // the trailers have a header block of their own
    start_deadline();
    ctx_->path = std::string(strip_query(ctx_->path));
    if (uncharged_ != 0) head_may_wait();
    const RpcStatus unimplemented = RpcStatus::make(Code::Unimplemented, "");
    Dispatcher& dispatcher = session_->shared().dispatcher();
    if (!dispatcher.serves(ctx_->path)) return finish(unimplemented);
    // On a served path the interceptor runs once, before routing, whether the path has a route or not.
    if (auto refusal = dispatcher.intercept(*ctx_)) return finish(*refusal);
    route_ = dispatcher.route(ctx_->path);
    if (!route_) return finish(unimplemented);
    // A subscription holds its state for as long as its client likes, with nothing to give up:
    // it moves into the share of such calls, and is refused when that is full.
    if (route_->endless) {
        refused_ = true;
        if (uncharged_ != 0) return finish(memory_full());
        auto share = shared_->endless_share().take_free(room_.bytes());
        if (!share) return finish(endless_share_full(method_name(ctx_->path), shared_->endless_share().limit()));
        endless_ = std::move(*share);
        refused_ = false;
    }
    if (refused_) return finish(memory_full());
    for (const auto& [name, value] : ctx_->metadata)
        if (name == "grpc-encoding" && value != "identity") return finish(unsupported_encoding(value));
    enter(Read::kAwaiting);
    if (uncharged_ != 0) return;  // decided with the bytes in hand
    if (streaming_request()) start_request_stream();
}

// A head without room is charged once it has work (its request began) as a request is; before,
// only from free room, as a new call is (CallAdmission).
bool GrpcCall::charge_head(bool work) {
    if (!session_->admission().charge(head_hold_, room_, uncharged_, work)) return false;
    if (streaming_request()) start_request_stream();
    return true;
}

// A head whose client ended its stream has its whole request: it is work, charged as its bytes
// would be (room_for), waiting for promised room where all that may be is.
void GrpcCall::decide_head() {
    if (!head_deferred()) return;
    if (remote_ended()) return room_for(0) ? pump_request() : refuse_work();
    if (charge_head(false)) return;
    // A client sends a call's request bytes after its head, however the reads cut them (a client
    // that opens several calls as it connects sends them a round trip later, once it has the
    // server's windows): a head without room is held, uncharged within the held heads' share,
    // until they begin to come (it then has work, and is charged as such) or the idle rule ends it.
    if (!session_->admission().hold(head_hold_, uncharged_, posted([](GrpcCall& c) {
                                        c.head_hold_.retried();
                                        c.decide_head();
                                    })))
        refuse_head();
}

// Past the most heads its connection keeps undecided, a head without room is refused as soon
// as it is in, keeping nothing of its fields.
bool GrpcCall::head_may_wait() {
    if (!head_waits_ && !refused_) head_waits_ = session_->defer_head(shared_from_this());
    if (!head_waits_ && !refused_) {
        refused_ = true;
        Metadata().swap(ctx_->metadata);
    }
    return head_waits_;
}

// Refused for want of room: its fields, kept uncharged while it waited, go now rather than with
// the call once its answer has gone out.
void GrpcCall::refuse_head() {
    refused_ = true;
    Metadata().swap(ctx_->metadata);
    finish(memory_full());
}

void GrpcCall::start_deadline() {
    auto timeout = request_timeout(ctx_->metadata);
    if (!timeout) return;
    deadline_ = std::make_unique<boost::asio::steady_timer>(session_->strand());
    deadline_->expires_after(std::min<std::chrono::nanoseconds>(*timeout, std::chrono::hours(24 * 365 * 10)));
    deadline_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->event([&] {
            if (self->reply_ != Reply::kNone) return;
            // The call is abandoned where it is; its operation's result, if it comes, is dropped.
            self->finish(RpcStatus::make(Code::Cancelled, "Timeout expired"));
            self->session_->wake();
        });
    });
}

// --- request side ---

// A client-streaming handler has nothing to do before its request comes, and a head left idle
// (or given up) should cost no handler, channel or wake-up: its stream opens once its request
// begins (request_began), or fails (request_failed). A bidirectional one may answer first.
void GrpcCall::start_request_stream() {
    if (route_->kind == CallKind::ClientStreaming && request_unbegun()) return;
    open_request_stream();
}

void GrpcCall::open_request_stream() {
    if (stream_open_) return;
    stream_open_ = true;
    request_.open_stream(cancelled_);
    start_operation();
}

void GrpcCall::on_data(std::span<const uint8_t> bytes) {
    ++activity_;
    if (!reading()) return consume(bytes.size());  // nobody reads this body: let it flow away
    if (!room_for(bytes.size())) {
        consume(bytes.size());
        return refuse_work();
    }
    request_.append(bytes);
    // Bytes of a later DATA frame than the first are an upload coming; a client that sends what
    // it ever sends with its head (part of a message, a prefix: one frame, in however many
    // reads) holds it as idly as one that sent nothing. They are its connection's uploads moving.
    if (data_frames_ != 0) {
        request_bytes_at_ = std::chrono::steady_clock::now();
        session_->upload_moved(bytes.size());
    }
    request_began();
    pump_request();
}

// Bytes that come are work: the call's head, if it found no room, and its buffer for them are
// charged as a request's. They may take room that calls waiting with nothing to do give up, but
// not the call's own (counted again once they are in).
bool GrpcCall::charge_work(size_t more) {
    if (uncharged_ != 0 && !charge_head(true)) return false;
    return request_.grow(more, counted_);
}

// Where all that may be promised past the budget is (the calls giving it up end on their
// connections' strands, maybe this one, after this read), the bytes wait for it uncharged, as a
// take with work does (CallAdmission::WorkWait): their stream's window holds the rest of what the
// client sends. False: refused.
bool GrpcCall::room_for(size_t bytes) {
    if (!work_wait_.waiting() && charge_work(bytes)) return true;
    // Kept in that share with its bytes: the state and fields of a head that found no room, which
    // the call holds while it waits however long; counted there, a client's calls waiting so stay
    // within the share, where counting their bytes alone let each hold its state uncharged.
    const size_t kept = bytes + (work_wait_.waiting() ? 0 : uncharged_);
    if (!session_->admission().wait_for_room(work_wait_, kept, posted([](GrpcCall& c) { c.room_repaid(); })))
        return false;
    head_hold_ = {};
    return true;
}

void GrpcCall::room_repaid() {
    work_wait_.retried();
    if (!work_wait_.waiting()) return;
    if (!reading()) return work_wait_.end();
    if (charge_work(0)) {
        work_wait_.end();
        return pump_request();
    }
    if (!session_->admission().wait_on(work_wait_, posted([](GrpcCall& c) { c.room_repaid(); }))) refuse_work();
}

// Nothing could be promised for its work: a head without room is refused with the full text.
void GrpcCall::refuse_work() {
    refused_ = true;
    work_wait_.end();
    acknowledge();
    if (uncharged_ != 0) return refuse_head();
    // Its reply head is out and its client, not reading, keeps its windows shut: the status could
    // not pass them, and the refused call would stay open with its stream.
    if (trailers_shut_in()) return reset_stream();
    request_failed(budget_exhausted());
}

// Ended by RST_STREAM CANCEL, its stream closing as the reset goes out, whatever its windows hold.
void GrpcCall::reset_stream() {
    enter(Reply::kFinal);
    writer_.close();
    abandon_request();
    writer_.drop_stream();
    session_->reset(id_);
}

void GrpcCall::on_remote_end(bool trailers) {
    ++activity_;
    if (remote_ended()) return;
    enter(trailers ? Client::kEndedByTrailers : Client::kEnded);
    if (reading() && uncharged_ == 0) pump_request();
}

void GrpcCall::pump_request() {
    if (work_wait_.waiting()) return;
    if (reads_on()) {
        const RequestReader::Step step = request_.read([this](std::span<const uint8_t> message) {
            session_->start_held_calls();
            return session_->shared().dispatcher().decode(*route_, message);
        });
        follow(step);
        if (step.cut_short()) return;
    } else if (reading()) {
        request_.release_spent();  // held back: no read let go of the buffer
    }
    if (!reading()) return;
    if (remote_ended() && !held_back()) end_of_body();
    // What was taken or is part of a frame still arriving opens the window again; while the
    // handler is behind, nothing does, and the client's window closes.
    if (read_ != Read::kHeldBack) consume(request_.take_unconsumed_unless_held());
}

// The reader says what its step came to; the call's rules move the call by it.
void GrpcCall::follow(const RequestReader::Step& step) {
    using To = RequestReader::Step::To;
    if (step.began) request_began();
    switch (step.to) {
        case To::kAsBefore:
            break;
        case To::kReadOn:
            let_read_on();
            break;
        case To::kHeldBack:
        case To::kWaitsForRoom:
            if (read_ == Read::kReading) enter(Read::kHeldBack);  // only a request that has begun
            break;
        case To::kStopped:
            stop_reading();
            acknowledge();
            break;
        case To::kFailed:
            request_failed(step.failure);
            break;
    }
    if (step.read_on && !held_back()) pump_request();
}

void GrpcCall::acknowledge() {
    consume(request_.take_unconsumed());
}

void GrpcCall::request_began() {
    if (read_ == Read::kAwaiting) enter(Read::kReading);
    // A head still uncharged (its bytes waiting for promised room) opens it once charged.
    if (streaming_request() && uncharged_ == 0 && !decided()) open_request_stream();
}

void GrpcCall::end_of_body() {
    request_began();
    // Trailers end the body; an unfinished frame before them is dropped without a status.
    if (request_.buffered() > 0 && client_ != Client::kEndedByTrailers) return request_failed(unexpected_eof());
    request_.release();
    enter(Read::kDone);
    if (streaming_request()) {
        // A client may end its stream and reset it at once (as on its deadline): a reset among
        // the bytes in hand reaches the handler before the end does, and nothing is written.
        if (held_ == Held::kNothing && session_->start_after_receive(shared_from_this())) {
            held_ = Held::kEnd;
            return;
        }
        return follow(request_.deliver(StreamEnd{}, 0, true));
    }
    request_.merge_trailers(ctx_->metadata);
    if (!request_.has_message()) return finish(missing_request_message());
    start_operation();
}

void GrpcCall::request_failed(RpcStatus status) {
    stop_reading();
    request_.release();
    acknowledge();
    // A streaming handler meets the failure as its next item; the others answer with it.
    if (streaming_request()) {
        open_request_stream();
        return follow(request_.deliver(std::move(status), 0, true));
    }
    finish(status);
}

void GrpcCall::consume(size_t bytes) {
    if (session_ && bytes > 0) session_->consume(id_, bytes);
}

// --- the operation ---

// Counts an operation until its answer has been acted on (or dropped unrun with the strand).
struct GrpcCall::OperationEnd {
    std::shared_ptr<H2Shared> shared;
    explicit OperationEnd(std::shared_ptr<H2Shared> s) : shared(std::move(s)) {}
    OperationEnd(OperationEnd&&) = default;
    ~OperationEnd() {
        if (shared) shared->operation_ended();
    }
};

// Started once the bytes in hand have been read: a reset among them (a client that opens calls
// and resets them at once) then finds the call not started, and nothing of it runs.
void GrpcCall::start_operation() {
    if (session_->start_after_receive(shared_from_this())) {
        held_ = Held::kOperation;
        return;
    }
    run_operation();
}

void GrpcCall::start_deferred() {
    const Held held = std::exchange(held_, Held::kNothing);
    if (!session_ || decided()) return;
    if (held == Held::kEnd) return follow(request_.deliver(StreamEnd{}, 0, true));
    run_operation();
}

void GrpcCall::run_operation() {
    auto shared = session_->shared_ptr();
    auto on_strand = [this, shared]<typename Outcome>(void (GrpcCall::*fn)(Outcome)) {
        // The call stays alive until its operation answers, also when its stream is gone, and
        // not after: the dispatcher may keep the callback past its one call.
        auto held = std::make_shared<std::shared_ptr<GrpcCall>>(shared_from_this());
        return std::function<void(Outcome)>([shared, held, inbox = session_->inbox(), fn](Outcome outcome) {
            auto self = std::move(*held);
            inbox->post(
                [self = std::move(self), fn, outcome = std::move(outcome), end = OperationEnd(shared)]() mutable {
                    self->event([&] { ((*self).*fn)(std::move(outcome)); });
                    self.reset();
                });
        });
    };
    shared->operation_started();
    auto& d = shared->dispatcher();
    switch (route_->kind) {
        case CallKind::Unary:
            return d.call_unary(*route_, ctx_, request_.take_message(), on_strand(&GrpcCall::unary_done));
        case CallKind::ServerStreaming: {
            // Its request lives as long as its replies are made (a find's query value): counted
            // with the call where the reclaim looks, and handed over when the call gives its room up.
            auto request = request_.take_message();
            ctx_->held->merge(std::move(request->memory));
            return d.call_server_stream(*route_, ctx_, std::move(request), on_strand(&GrpcCall::stream_started));
        }
        case CallKind::ClientStreaming:
            return d.call_client_stream(*route_, ctx_, request_.take_stream(), on_strand(&GrpcCall::unary_done));
        case CallKind::Bidirectional:
            return d.call_bidi(*route_, ctx_, request_.take_stream(), on_strand(&GrpcCall::stream_started));
    }
}

void GrpcCall::unary_done(UnaryOutcome outcome) {
    if (decided()) return;
    if (auto* status = std::get_if<RpcStatus>(&outcome)) return finish(*status);
    auto& reply = std::get<UnaryReply>(outcome);
    request_.handler_done();
    if (!writer_.set_message(std::move(reply.message), shared_->memory())) return finish(memory_full());
    send_head(reply.metadata);
}

void GrpcCall::stream_started(StreamOutcome outcome) {
    if (decided()) return;  // dropping the reply stream unread stops its producer
    if (auto* status = std::get_if<RpcStatus>(&outcome)) return finish(*status);
    auto& stream = std::get<ReplyStream>(outcome);
    Metadata metadata = std::move(stream.metadata);
    writer_.set_stream(std::move(stream), memory_full());
    send_head(metadata);
    // Woken (and recounted) when its producer makes its first items, also where its client's
    // window is closed and the session never asks it for them: such a call then waits for its
    // client, and gives its room up as such.
    writer_.arm();
    writer_.on_room_wait(posted([](GrpcCall& c) { c.offer_room(); }));
}

// --- reply side ---

// The writer sends the body; the call's reply is final once the trailers go.
void GrpcCall::send_head(const Metadata& metadata) {
    enter(Reply::kHeadSent);
    client_took_at_head_ = session_->client_took();
    if (deadline_) deadline_->cancel();  // the deadline holds only until the head is ready
    writer_.open({.sent =
                      [this] {
                          ++activity_;
                          reply_sent_at_ = std::chrono::steady_clock::now();
                      },
                  .ended =
                      [this](const Metadata& trailers) {
                          enter(Reply::kFinal);
                          session_->submit_trailers(id_, trailers);
                      },
                  .wake = [this] { return resume_waker(); }});
    session_->submit_head(id_, reply_head_fields(metadata), &writer_);
}

void GrpcCall::finish(const RpcStatus& status) {
    if (decided()) return;
    if (deadline_) deadline_->cancel();
    head_hold_ = {};
    abandon_request();
    writer_.drop_stream();
    if (reply_ == Reply::kHeadSent) {
        // The head is out: the status goes in the trailers, after what is already framed.
        writer_.end_with(status);
        session_->resume(id_);
        return;
    }
    enter(Reply::kFinal);
    session_->submit_status_reply(id_, status_reply_fields(status, route_.has_value()));
}

// The handler still reading the request stream must not take a stop for a clean end.
void GrpcCall::abandon_request() {
    work_wait_.end();
    stop_reading();
    cancelled_->store(true, std::memory_order_release);
    request_.abandon();
}

void GrpcCall::on_closed() {
    if (reply_ == Reply::kClosed) return;
    enter(Reply::kClosed);
    if (deadline_) deadline_->cancel();
    head_hold_ = {};
    abandon_request();
    writer_.drop_stream();
    if (std::exchange(in_part_, false)) session_->message_in_part(false);
    session_ = nullptr;
}

void GrpcCall::stopping() {
    if (!route_ || !route_->endless || reply_ != Reply::kHeadSent || writer_.ending()) return;
    finish(RpcStatus::make(Code::Unavailable, "server is shutting down"));
}

// What a call waits for when it waits on its client: the rest of its head, its one request
// message (or the rest of it, or the end after it), the rest of a message of a request stream
// (while its handler keeps up), or window for reply bytes it has ready. A request stream between
// whole messages, and a call that waits on the server (its operation, a subscription with
// nothing to say), are never idle.
bool GrpcCall::waits_on_client() const {
    if (read_ == Read::kHead) return true;
    if (reads_on() && !remote_ended() && (!streaming_request() || request_.buffered() > 0)) return true;
    return reply_ready();
}

bool GrpcCall::waits_for_one_message() const {
    return reading() && !streaming_request() && !remote_ended();
}

// Its request (or the rest of it) is to come from its client, who may be sending its other
// calls' first.
bool GrpcCall::waits_for_request_bytes() const {
    return reads_on() && !remote_ended();
}

// Reply bytes (or the trailers after them) ready and not sent: they wait for the client's window.
bool GrpcCall::reply_ready() const {
    return reply_ == Reply::kHeadSent && writer_.ready();
}

std::chrono::milliseconds GrpcCall::quiet_limit() const {
    const H2Limits& limits = shared_->limits();
    return waits_for_one_message() ? limits.request_wait : limits.call_idle_timeout;
}

std::optional<std::string> GrpcCall::idle_check(std::chrono::steady_clock::time_point now, bool connection_moving) {
    // Reply bytes that found no way out since the last look wait on the client.
    writer_.look(reply_ == Reply::kHeadSent && activity_ == activity_seen_);
    if (activity_ != activity_seen_ || !waits_on_client() || (connection_moving && waits_for_request_bytes())) {
        activity_seen_ = activity_;
        quiet_since_ = now;
        return std::nullopt;
    }
    if (now - quiet_since_ < quiet_limit()) return std::nullopt;
    const auto ms = quiet_limit().count();
    return "call idle for " + (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s");
}

void GrpcCall::end_idle(const std::string& why) {
    if (!session_) return;
    // A call that sent nothing but its head has cost what a refused one does, and a client that
    // replaces each at once pays as for those.
    if (request_unbegun()) refused_ = true;
    if (read_ != Read::kHead && !decided() && !reply_ready()) return finish(RpcStatus::make(Code::Cancelled, why));
    session_->reset(id_);
}

bool GrpcCall::has_work() const {
    if (decided()) return false;
    if (work_wait_.waiting()) return true;
    if (room_.bytes() == 0) return false;
    const Waiting now = waiting();
    return now == Waiting::kNone || now == Waiting::kMoving;
}

// Only what the call itself holds counts: a call refused for want of room holds nothing.
Waiting GrpcCall::waiting() const {
    if (decided() || room_.bytes() == 0 || work_wait_.waiting()) return Waiting::kNone;
    // Reply bytes made and not sent wait on its client, whatever its handler waits for (an
    // InsertStream whose acknowledgements are not read stops taking its requests), and whatever
    // its windows stand at between two looks: held back by its client, unless its client reads
    // them (its window shut for the moment, however long a busy core keeps it so); else on their
    // way out. A producer waiting for room its client would not take is as far from sending
    // (offer_room).
    if (reply_ready()) return client_reads() || !reply_held_back() ? Waiting::kMoving : Waiting::kReply;
    if (reply_ == Reply::kHeadSent && writer_.waits_for_room() && !client_takes_replies())
        return client_reads() ? Waiting::kMoving : Waiting::kReply;
    // Work whose replies could not reach its client holds its requests as idly as unread replies:
    // the handler of an InsertStream whose client takes no replies stops at its first ones.
    if (work_held_back()) return client_reads() ? Waiting::kMoving : Waiting::kReply;
    if (handler_has_items()) return Waiting::kNone;
    switch (read_) {
        case Read::kHead:
            return Waiting::kRequest;
        case Read::kAwaiting:
            return remote_ended() ? Waiting::kNone : Waiting::kRequest;
        case Read::kReading:
            if (remote_ended()) return Waiting::kNone;
            // A request stream waits for its request until its first bytes come; a message in
            // part is as far from work as a request not come, unless its bytes are coming, or its
            // connection's uploads are (a client sends its uploads one after another, and one may
            // wait over a second behind the others' frames): looked at again at each idle check,
            // so one that stops coming is counted as waiting then.
            // Between whole messages, one whose replies all went out within the last second waits
            // for a client that reads each answer and sends on (a paused upload has no reply out;
            // one whose client reads none has its replies waiting, above).
            if (streaming_request() && request_.buffered() == 0)
                return answered_lately() ? Waiting::kMoving : Waiting::kNextMessage;
            if (request_.buffered() != 0 &&
                (moved_lately(request_bytes_at_) || session_->uploads_moving() || window_spent()))
                return Waiting::kMoving;
            return Waiting::kRequest;
        case Read::kHeldBack:
        case Read::kDone:
            return Waiting::kNone;
    }
    return Waiting::kNone;
}

// Its client sent all the stream's window that it has been given (less than a frame of it left):
// the rest of its message waits for the server's WINDOW_UPDATE to go out, on a busy connection
// behind its other writes, while those move. Counted from the window the server announced, which a
// client that has not taken the server's settings yet does not have (it may send less: never
// counted spent then). An update is counted as it is framed, not as its client reads it: where the
// socket takes none of the connection's writes, its client reads nothing, and waits on no one.
bool GrpcCall::window_spent() const {
    return window_taken_ + kFrameWorth > uint64_t(shared_->limits().stream_window) + window_given_ &&
           session_->writes_moving();
}

// What its connection's pace of uploads is measured against: a message in part still to come.
void GrpcCall::count_in_part() {
    const bool in_part = session_ && read_ == Read::kReading && !remote_ended() && request_.buffered() != 0;
    if (in_part == in_part_) return;
    in_part_ = in_part;
    session_->message_in_part(in_part);
}

Waiting GrpcCall::recount() {
    // Its handler takes its queued requests on its own thread: counted again then (woken).
    request_.watch_taken();
    count_in_part();
    const Waiting now = waiting();
    // Every charge it would let go of counts, whatever it waits for: a bulk call paused between
    // messages holds its buffer, a reply stream its items.
    size_t bytes = 0;
    if (now != Waiting::kNone) bytes = room_.bytes() + request_.charged() + writer_.charged() + ctx_->held->bytes();
    const Waiting before = counted_.kind();
    counted_.count(now, bytes);
    if (now != before && session_) session_->counted_as(id_, now);
    // Reply room read into is in sight of the reclaim now: given up with the call where it waits,
    // or let go of with its work.
    writer_.counted();
    return now;
}

// Reply bytes ready that the client's window keeps in (or that found no way out since the
// idle check last looked: the client does not read its socket).
bool GrpcCall::reply_held_back() const {
    return reply_ready() && (writer_.stalled() || (session_ && session_->window_closed(id_)));
}

// Its reply head is out and its client's windows are shut: nothing of the stream goes, its
// trailers included, however little it has made, until a client that does not read opens them,
// which it may never do.
bool GrpcCall::trailers_shut_in() const {
    return reply_ == Reply::kHeadSent && session_ && session_->window_closed(id_) && !client_reads();
}

bool GrpcCall::answered_lately() const {
    return reply_ == Reply::kHeadSent && writer_.sent() != 0 && !writer_.ready() && moved_lately(reply_sent_at_);
}

bool GrpcCall::handler_has_items() const {
    return request_.handler_has_items();
}

bool GrpcCall::work_held_back() const {
    return reply_ == Reply::kHeadSent && handler_has_items() && !client_takes_replies();
}

// Its client's windows hold a whole frame of the smallest size a peer may take: a client that
// opens them a byte at a time does not read what it asked for.
bool GrpcCall::client_takes_replies() const {
    return session_ && session_->send_window(id_) >= kReaderWindow;
}

// Its client opened its window by a whole frame past the initial one, or, the stream's own window
// taking a frame, took a whole frame's worth of the connection since its reply began (opened the
// connection's window, or its socket took the connection's writes: a client whose stream windows
// are wide reads its streams one after another, the others waiting behind): it reads what it
// asked for, whatever its windows or its socket hold at the moment. One that opens them a byte at
// a time, or never, holds its replies as idly as any holder.
bool GrpcCall::client_reads() const {
    if (reply_ != Reply::kHeadSent || !session_) return false;
    if (writer_.sent() >= session_->initial_send_window() + kReaderWindow) return true;
    return session_->stream_send_window(id_) >= kReaderWindow &&
           session_->client_took() >= client_took_at_head_ + kReaderWindow;
}

// Where the promises were at their most, room may be promised once some are kept: it is asked
// for again then.
void GrpcCall::offer_room() {
    if (!session_ || reply_ != Reply::kHeadSent || !writer_.waits_for_room() || !client_takes_replies()) return;
    RequestMemory& memory = shared_->memory();
    if (writer_.grant_room(memory) || memory.owed() == 0) return;
    offer_retry_.arm(memory, posted([](GrpcCall& c) {
                         c.offer_retry_.ran();
                         c.offer_room();
                     }));
}

RequestMemory::Hold GrpcCall::give_up_room(size_t& released) {
    if (!session_) return {};
    given_up_ = true;
    RequestMemory::Hold given = std::move(room_);
    // Its state and fields are handed over with its room, and stay until its answer has gone out.
    if (given.bytes() != 0) answered_ = session_->answered(given.bytes());
    request_.give_up_buffer(given);
    // What its handler holds for it goes now: the handler, cancelled below, writes nothing.
    released += ctx_->held->take().bytes();
    if (reply_held_back() || work_held_back() || trailers_shut_in()) {
        // Its reply bytes wait for its client (or would), or its windows take not even its
        // trailers: a status could not pass them, and the stream would stay open. Reset, and what
        // its producer made and its queued requests hold go with it now (the requests themselves
        // go once its handler sees the end).
        released += writer_.give_up_charge() + request_.give_up_queued();
        reset_stream();
    } else if (read_ != Read::kHead) {
        // Counted with its room (recount): let go of with it. Reply bytes on their way out are
        // followed by the status.
        released += writer_.give_up_charge() + request_.give_up_queued();
        finish(memory_full());
    } else {
        if (!decided()) enter(Reply::kFinal);
        abandon_request();
        session_->reset(id_);
    }
    // Its stream ends once the answer is sent, which a client that reads nothing may hold up:
    // the room is handed over now.
    return given;
}

RpcStatus GrpcCall::memory_full() const {
    return RpcStatus::make(Code::ResourceExhausted,
                           request_memory_full_text(method_name(ctx_->path), shared_->memory().limit()));
}

}  // namespace orvanel::transport
