#include "transport/h2_session.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/check.h"
#include "transport/grpc_headers.h"
#include "transport/reply_writer.h"

namespace orvanel::transport {

namespace {

std::vector<nghttp2_nv> name_values(const Metadata& fields) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
}

// ":status" 200 first, "date" last: the HTTP/2 layer's fields around the call's own.
Metadata response_head(const Metadata& fields) {
    Metadata head;
    head.reserve(fields.size() + 2);
    head.emplace_back(":status", "200");
    head.insert(head.end(), fields.begin(), fields.end());
    head.emplace_back("date", http_date(std::chrono::system_clock::now()));
    return head;
}

// A DATA frame may carry as much of a reply chunk as the peer's frame size allows, up to this:
// fewer frames for a stream of small messages, without one stream holding the connection long.
constexpr size_t kMaxDataFrame = 64 * 1024;

ssize_t read_reply(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* data_flags,
                   nghttp2_data_source* source, void*) {
    return static_cast<ReplyWriter*>(source->ptr)->read(length, data_flags);
}

ssize_t data_frame_length(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t remote_max_frame_size, void*) {
    return static_cast<ssize_t>(std::min<size_t>(remote_max_frame_size, kMaxDataFrame));
}

}  // namespace

H2Session::H2Session(std::shared_ptr<H2Shared> shared, boost::asio::any_io_executor strand, std::function<void()> wake,
                     std::optional<boost::asio::ip::address> client)
    : shared_(std::move(shared)),
      strand_(std::move(strand)),
      wake_(std::move(wake)),
      inbox_(std::make_shared<rt::ConnectionInbox>(strand_)),
      idle_room_(std::make_shared<IdleRoom>(inbox_)),
      held_room_(std::make_shared<IdleRoom>(inbox_)),
      admission_(shared_->memory(), shared_->held_heads(), shared_->awaiting_share(), held_room_,
                 shared_->limits().most_undecided_heads, client ? &shared_->unsettled_heads() : nullptr,
                 client.value_or(boost::asio::ip::address())),
      guard_(shared_->limits().control_frame_burst, shared_->limits().control_frames_per_second),
      refusals_(shared_->refusals(), shared_->limits().control_frame_burst,
                shared_->limits().control_frames_per_second) {
    const H2Limits& limits = shared_->limits();
    nghttp2_session_callbacks* cbs = nullptr;
    ORVANEL_CHECK(nghttp2_session_callbacks_new(&cbs) == 0, "nghttp2 callbacks");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    // Fields HTTP/2 calls malformed (a value with leading blanks, say) reach the call as
    // metadata rather than resetting the stream: the layers above judge their values.
    nghttp2_session_callbacks_set_on_invalid_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, data_frame_length);
    nghttp2_session_callbacks_set_send_data_callback(cbs, on_send_data);
    nghttp2_option* opt = nullptr;
    ORVANEL_CHECK(nghttp2_option_new(&opt) == 0, "nghttp2 options");
    // Flow control is the back-pressure: a stream's bytes are acknowledged once they are taken.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_outbound_ack(opt, limits.control_frame_burst);
    nghttp2_option_set_max_settings(opt, 32);
    // Resets are counted with the other frames a client sends for nothing (FloodGuard): nghttp2's
    // own count of them is left a bucket it never empties.
    nghttp2_option_set_stream_reset_rate_limit(opt, std::numeric_limits<uint64_t>::max(), 0);
    nghttp2_option_set_max_continuations(opt, 8);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    ORVANEL_CHECK(rv == 0, "nghttp2 server session");
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(limits.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_bytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits.connection_window);
    // A pass of work from other threads ends with one wake of the connection, not one per task.
    inbox_->after_pass([this] { wake_(); });
    idle_room_->on_give_up([this](Waiting kind, size_t bytes) { give_up(kind, bytes); });
    shared_->idle_rooms().open(idle_room_);
    held_room_->on_give_up([this](Waiting, size_t bytes) { give_up_held_heads(bytes); });
    shared_->held_head_rooms().open(held_room_);
}

// Every event the session hands a call passes here: the call is held while it runs (what it
// does may close its stream), and counts what it then waits for.
template <typename F>
void H2Session::to_call(GrpcCall& call, F&& event) {
    auto held = call.shared_from_this();
    call.paying(event);
    call.recount();
}

H2Session::~H2Session() {
    inbox_->after_pass(nullptr);  // passes still to come find the calls gone and wake nobody
    idle_room_->on_give_up(nullptr);
    shared_->idle_rooms().close(idle_room_.get());
    held_room_->on_give_up(nullptr);
    shared_->held_head_rooms().close(held_room_.get());
    auto calls = std::move(calls_);
    for (auto& [id, call] : calls) to_call(*call, [](GrpcCall& c) { c.on_closed(); });
    nghttp2_session_del(session_);
}

bool H2Session::receive(std::span<const uint8_t> bytes) {
    if (failed_) return false;
    receiving_ = true;
    ssize_t rv = 0;
    resets_.pass(bytes, [&](std::span<const uint8_t> part) {
        if (rv >= 0) rv = nghttp2_session_mem_recv(session_, part.data(), part.size());
    });
    receiving_ = false;
    decide_heads();
    start_held_calls();
    follow_uploads();
    if (rv < 0) {
        if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC && !nghttp2_session_want_write(session_))
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        failed_ = true;
    }
    return !failed_;
}

void H2Session::produce(std::vector<uint8_t>& out, size_t max) {
    // Reply bytes go from the call's chunk straight to `out` (on_send_data), in their place
    // among the frames that mem_send hands back.
    sink_ = &out;
    sink_max_ = max;
    while (out.size() < max) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            failed_ = true;
            break;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
    }
    sink_ = nullptr;
}

bool H2Session::alive() const {
    if (failed_) return nghttp2_session_want_write(session_) != 0;
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
}

void H2Session::go_away() {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2Session::stop() {
    go_away();
    // A call may end itself (and leave the map) while it is told.
    std::vector<std::shared_ptr<GrpcCall>> calls;
    for (auto& [id, call] : calls_) calls.push_back(call);
    for (auto& call : calls) to_call(*call, [](GrpcCall& c) { c.stopping(); });
}

void H2Session::submit_status_reply(int32_t id, const Metadata& fields) {
    const Metadata head = response_head(fields);
    const auto nva = name_values(head);
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
}

void H2Session::submit_head(int32_t id, const Metadata& fields, ReplyWriter* body) {
    const Metadata head = response_head(fields);
    const auto nva = name_values(head);
    nghttp2_data_provider provider{};
    provider.source.ptr = body;
    provider.read_callback = read_reply;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
}

void H2Session::submit_trailers(int32_t id, const Metadata& fields) {
    const auto nva = name_values(fields);
    nghttp2_submit_trailer(session_, id, nva.data(), nva.size());
}

template <typename F>
void H2Session::recount_all(F&& look) {
    const auto now = std::chrono::steady_clock::now();
    windows_counted_ = windows_moved_;
    uploads_counted_moving_ = uploads_moving();
    lapsing_.clear();
    for (auto& [id, call] : calls_) {
        look(*call);
        count_again(id, *call, now);
    }
}

void H2Session::end_idle_calls(std::chrono::steady_clock::time_point now, bool sending) {
    decide_heads();  // a held head may find room come free
    // A client sends the calls of one connection largely one after another: while their bytes
    // come, a call whose turn has not come is not idle; nor while the server's own bytes leave,
    // which may hold the window update the call's client waits for.
    // Nor while the server does not read the client (paused_until, or its calls answered for
    // want of room held back): its bytes may wait unread.
    const bool moving = sending || request_bytes_ != request_bytes_seen_ || paused_until_ > now || holds_back_answers();
    // Its client took what the connection wrote: its calls' replies that found no way out since
    // the last look wait behind the others', not on a client that reads nothing.
    if (sending) client_took_ += kFrameWorth;
    writes_moving_ = sending;
    request_bytes_seen_ = request_bytes_;
    std::vector<std::pair<std::shared_ptr<GrpcCall>, std::string>> idle;
    // What each waits for and holds may have moved without an event of its own (a stalled reply,
    // what its producer made meanwhile): all counted again, after a look at each.
    recount_all([&](GrpcCall& call) {
        if (auto why = call.idle_check(now, moving)) idle.emplace_back(call.shared_from_this(), std::move(*why));
        // Room for its producer may have come.
        call.offer_room();
    });
    for (auto& [call, why] : idle) to_call(*call, [&](GrpcCall& c) { c.end_idle(why); });
}

bool H2Session::window_closed(int32_t id) const {
    return nghttp2_session_get_stream_remote_window_size(session_, id) <= 0 ||
           nghttp2_session_get_remote_window_size(session_) <= 0;
}

size_t H2Session::stream_send_window(int32_t id) const {
    return size_t(std::max(nghttp2_session_get_stream_remote_window_size(session_, id), 0));
}

size_t H2Session::send_window(int32_t id) const {
    const int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(session_, id),
                                    nghttp2_session_get_remote_window_size(session_));
    return window > 0 ? size_t(window) : 0;
}

// Stream ids grow with each call a client opens: the lowest are the oldest.
void H2Session::give_up(Waiting kind, size_t bytes) {
    // Its uploads' pace fell since its calls were all counted (those holding a message in part
    // wait on their client now, and give up as asked, before the others), or its client's windows
    // moved: all counted again. Else only those whose moving lapsed.
    const auto now = std::chrono::steady_clock::now();
    if (windows_counted_ != windows_moved_ || (uploads_counted_moving_ && !uploads_moving())) {
        recounted_for_room_ += calls_.size();
        recount_all([](GrpcCall&) {});
    } else {
        recount_lapsed(now);
    }
    size_t freed = 0;
    while (freed < bytes) {
        const auto next = giving_up_.next(kind);
        if (!next) break;
        const auto it = calls_.find(next->id);
        if (it == calls_.end()) continue;
        GrpcCall& call = *it->second;
        // Counted again first: a call's count changes with no event of its own where its handler
        // takes its queued requests, and room asked of a count gone stale would be promised with
        // nothing let go of, and asked again. One that counts otherwise now is in the order anew.
        ++recounted_for_room_;
        if (call.recount() != next->kind) continue;
        // Counted out of the idle room before its room is handed back. Nothing a call given up
        // does closes another's stream at once: the rest are still in calls_.
        RequestMemory::Hold given;
        to_call(call, [&](GrpcCall& c) { given = c.give_up_room(freed); });
        freed += given.bytes();
    }
}

// Entries of calls gone, or counted otherwise since, are passed over when they come out; past
// twice the calls open the order is made anew from what each counts, so that it stays within
// that.
void H2Session::counted_as(int32_t id, Waiting kind) {
    constexpr size_t kStaleEntries = 64;
    if (giving_up_.size() > 2 * calls_.size() + kStaleEntries) {
        giving_up_.clear();
        for (auto& [open, call] : calls_) giving_up_.counted(open, call->counted());
    }
    giving_up_.counted(id, kind);
    if (kind == Waiting::kMoving) lapsing_.emplace_back(std::chrono::steady_clock::now() + kMovedWithin, id);
}

Waiting H2Session::count_again(int32_t id, GrpcCall& call, std::chrono::steady_clock::time_point now) {
    const Waiting before = call.counted();
    const Waiting counted = call.recount();
    // Moving still (counted_as puts a call in lapsing_ as it comes to move): looked at again later.
    if (counted == Waiting::kMoving && before == Waiting::kMoving) lapsing_.emplace_back(now + kMovedWithin, id);
    return counted;
}

void H2Session::recount_lapsed(std::chrono::steady_clock::time_point now) {
    while (!lapsing_.empty() && lapsing_.front().first <= now) {
        const int32_t id = lapsing_.front().second;
        lapsing_.pop_front();
        const auto it = calls_.find(id);
        if (it == calls_.end() || it->second->counted() != Waiting::kMoving) continue;
        ++recounted_for_room_;
        count_again(id, *it->second, now);
    }
}

void H2Session::reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

void H2Session::resume(int32_t id) {
    nghttp2_session_resume_data(session_, id);
}

bool H2Session::start_after_receive(std::shared_ptr<GrpcCall> call) {
    if (!receiving_) return false;
    to_start_.push_back(std::move(call));
    return true;
}

// A client that opens several calls at once sends their heads before their messages: a head
// that found no room waits for the rest of the bytes read with it, where its request may begin,
// and one held for its request's first bytes (CallAdmission::hold) stays until it is decided.
void H2Session::decide_heads() {
    auto heads = std::move(deferred_heads_);
    deferred_heads_.clear();
    for (auto& call : heads) {
        // A header block may go on in the next bytes (CONTINUATION): its head is decided then.
        if (!call->head_in()) {
            if (!call->refused_for_room()) deferred_heads_.push_back(call);
            continue;
        }
        to_call(*call, [](GrpcCall& c) { c.decide_head(); });
        if (call->head_deferred()) deferred_heads_.push_back(call);
    }
}

// A newer head needs the held heads' share, and this connection holds the most: its oldest go.
void H2Session::give_up_held_heads(size_t bytes) {
    std::vector<std::shared_ptr<GrpcCall>> held;
    for (auto& call : deferred_heads_)
        if (call->head_held() != 0) held.push_back(call);
    std::ranges::sort(held, {}, [](const auto& call) { return call->id(); });
    size_t freed = 0;
    for (auto& call : held) {
        if (freed >= bytes) break;
        freed += call->head_held();
        // A client that keeps the share full replaces what it loses at once: it is slowed as one
        // whose calls are refused (to_call).
        to_call(*call, [](GrpcCall& c) { c.refuse_held_head(); });
    }
}

// A call holding a message in part is counted at its own events: one whose first frame came
// before its connection's uploads were up to pace would count as stopped by its client, and be
// asked to give its room up first, until it moves or the next look for idle calls. Its uploads
// slowing down is seen at that look, or when room is asked of the connection (give_up).
void H2Session::follow_uploads() {
    if (uploads_counted_moving_ || !uploads_moving()) return;
    uploads_counted_moving_ = true;
    for (auto& [id, call] : calls_) call->recount();
}

bool H2Session::defer_head(std::shared_ptr<GrpcCall> call) {
    if (!admission_.may_wait_undecided(deferred_heads_.size())) return false;
    deferred_heads_.push_back(std::move(call));
    return true;
}

void H2Session::start_held_calls() {
    if (to_start_.empty()) return;
    auto to_start = std::move(to_start_);
    to_start_.clear();
    for (auto& call : to_start) to_call(*call, [](GrpcCall& c) { c.start_deferred(); });
}

void H2Session::consume(int32_t id, size_t bytes) {
    nghttp2_session_consume_stream(session_, id, bytes);
}

GrpcCall* H2Session::call_of(int32_t id) {
    return static_cast<GrpcCall*>(nghttp2_session_get_stream_user_data(session_, id));
}

void H2Session::flood(FloodGuard::Kind kind) {
    if (guard_.allow(kind)) return;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

// Past its burst the connection is slowed, never cut (RefusalPace).
void H2Session::refused_for_room() {
    paused_until_ = std::max(paused_until_, refusals_.owe());
}

bool H2Session::holds_work() const {
    return std::ranges::any_of(calls_, [](const auto& entry) { return entry.second->has_work(); });
}

int H2Session::on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Past its client's share of heads on connections that have not acknowledged the settings a
    // head is refused as a stream the server did not process, which a client may send again: no
    // call is made of it.
    if (!self->admission_.open_head()) {
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // Every open call is charged what it holds, so that calls opened and left open cannot pass
    // the request memory: a head without room waits for its request (CallAdmission).
    auto state = self->admission_.take(GrpcCall::kStateBytes, false);
    // Without room, on a connection whose calls answered so have not gone while those of the
    // whole server pass their part, a head is refused as a stream not processed, no call made of
    // it: a client that opens calls as fast as they are refused makes no more objects past that
    // part than one call each connection. It pays as a refused call does.
    if (!state && self->holds_back_answers()) {
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        self->refused_for_room();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto call = std::make_shared<GrpcCall>(*self, frame->hd.stream_id, std::move(state));
    nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, call.get());
    self->to_call(*call, [](GrpcCall&) {});
    self->calls_[frame->hd.stream_id] = std::move(call);
    return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    GrpcCall* call = self->call_of(frame->hd.stream_id);
    if (!call) return 0;
    const bool trailers = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
    // Not an event (the call is counted once its head is in), but a field may refuse it for room.
    bool taken = false;
    call->paying([&](GrpcCall& c) {
        taken = c.on_header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                            std::string_view(reinterpret_cast<const char*>(value), valuelen), trailers);
    });
    return taken ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS: {
            GrpcCall* call = self->call_of(frame->hd.stream_id);
            if (!call) return 0;
            const bool head = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
            self->to_call(*call, [&](GrpcCall& c) {
                if (head) c.on_head_end();
                // Trailers come with the end of the stream (HTTP/2 refuses them without it).
                if (end_stream) c.on_remote_end(!head);
            });
            return 0;
        }
        case NGHTTP2_DATA: {
            if (frame->hd.length == 0 && !end_stream) self->flood(FloodGuard::EmptyData);
            GrpcCall* call = self->call_of(frame->hd.stream_id);
            if (!call) return 0;
            if (frame->hd.length != 0) call->on_data_frame_end(frame->hd.length);
            if (end_stream) self->to_call(*call, [](GrpcCall& c) { c.on_remote_end(false); });
            return 0;
        }
        case NGHTTP2_PING:
            if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->flood(FloodGuard::Ping);
            return 0;
        case NGHTTP2_RST_STREAM:
            self->flood(FloodGuard::Reset);
            return 0;
        case NGHTTP2_WINDOW_UPDATE:
            ++self->windows_moved_;
            if (frame->hd.stream_id == 0) self->client_took_ += frame->window_update.window_size_increment;
            return 0;
        case NGHTTP2_SETTINGS:
            if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
                self->admission_.settle();
            } else {
                ++self->windows_moved_;  // the streams' initial window may change
                self->flood(FloodGuard::Settings);
            }
            return 0;
        default:
            return 0;
    }
}

int H2Session::on_data_chunk(nghttp2_session* s, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                             void* user) {
    auto* self = static_cast<H2Session*>(user);
    // The connection's window belongs to no call: a stream held back must not stall the others.
    nghttp2_session_consume_connection(s, len);
    self->request_bytes_ += len;
    GrpcCall* call = self->call_of(stream_id);
    if (!call) return 0;
    self->to_call(*call, [&](GrpcCall& c) { c.on_data(std::span<const uint8_t>(data, len)); });
    return 0;
}

int H2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto it = self->calls_.find(stream_id);
    if (it == self->calls_.end()) return 0;
    auto call = std::move(it->second);
    self->calls_.erase(it);
    self->to_call(*call, [](GrpcCall& c) { c.on_closed(); });
    return 0;
}

int H2Session::on_send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                            nghttp2_data_source* source, void* user) {
    auto* self = static_cast<H2Session*>(user);
    ORVANEL_CHECK(self->sink_ && frame->data.padlen == 0, "DATA frames are sent unpadded, from produce");
    self->sink_->insert(self->sink_->end(), framehd, framehd + 9);
    static_cast<ReplyWriter*>(source->ptr)->write(*self->sink_, length);
    // mem_send goes on to the next frame by itself after a DATA frame sent here: a write holds
    // about `max` bytes, so that what is made next (a window update an upload waits for, a reset)
    // waits behind no more than that.
    return self->sink_->size() >= self->sink_max_ ? NGHTTP2_ERR_PAUSE : 0;
}

int H2Session::on_frame_send(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id != 0) {
        // Its client may send on now, not when the update was made: counted as it goes.
        if (GrpcCall* call = self->call_of(frame->hd.stream_id))
            call->on_window_sent(uint32_t(frame->window_update.window_size_increment));
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (frame->hd.type == NGHTTP2_DATA) ++self->windows_moved_;
    GrpcCall* call = self->call_of(frame->hd.stream_id);
    if (!call) return 0;
    // A reply frame has taken its windows by now (not yet as its bytes were written): what the
    // call holds back from here on is counted where the reclaim looks, not at its next event.
    if (frame->hd.type == NGHTTP2_DATA) call->recount();
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    // Answered while the client still sends: tell it to stop, once the answer is on its way.
    if (!call->remote_ended()) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
}

}  // namespace orvanel::transport
