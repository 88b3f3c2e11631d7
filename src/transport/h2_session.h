// One HTTP/2 server connection as nghttp2 runs it, without its socket: bytes in, bytes out,
// one GrpcCall per request stream, which sees the session as its CallSession. Every member runs on the connection's
// strand; `wake` is called there when something made on it (a reply, a deadline) waits to be sent.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/connection_inbox.h"
#include "transport/call_session.h"
#include "transport/flood_guard.h"
#include "transport/give_up_order.h"
#include "transport/grpc_call.h"
#include "transport/h2_limits.h"
#include "transport/idle_reset_filter.h"
#include "transport/refusal_pace.h"
#include "transport/upload_pace.h"

namespace orvanel::transport {

class H2Session final : public CallSession {
public:
    // `client`: whose connection it is, for the heads it may open before its client acknowledges
    // the settings (H2Shared::unsettled_heads); none counted without.
    H2Session(std::shared_ptr<H2Shared> shared, boost::asio::any_io_executor strand, std::function<void()> wake,
              std::optional<boost::asio::ip::address> client = std::nullopt);
    ~H2Session() override;  // abandons every call still open

    // Feeds bytes from the client; false: the connection is beyond saving (protocol error,
    // flood); what is left to send (a GOAWAY) should still go out before it closes.
    bool receive(std::span<const uint8_t> bytes);
    // Appends what is ready to send, stopping once `out` holds about `max` bytes.
    void produce(std::vector<uint8_t>& out, size_t max);
    // True while produce runs (its data sources are being read).
    bool producing() const override { return sink_ != nullptr; }
    CallAdmission& admission() override { return admission_; }
    bool window_closed(int32_t id) const override;
    size_t send_window(int32_t id) const override;
    size_t initial_send_window() const override {
        return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
    }
    size_t stream_send_window(int32_t id) const override;
    uint64_t client_took() const override { return client_took_; }
    void upload_moved(size_t bytes) override { uploads_.moved(bytes, std::chrono::steady_clock::now()); }
    void message_in_part(bool held) override { held ? ++in_part_ : --in_part_; }
    bool uploads_moving() const override {
        return in_part_ != 0 && uploads_.lately(std::chrono::steady_clock::now()) >= kFrameWorth * in_part_;
    }
    bool writes_moving() const override { return writes_moving_; }
    // False once nothing more will be read or written: close the connection.
    bool alive() const;
    // False once what the client sends would be dropped unread.
    bool wants_read() const { return !failed_ && nghttp2_session_want_read(session_); }
    // Until when the client is not to be read: its calls were refused for want of request memory
    // faster than the refusal pace lets them.
    std::chrono::steady_clock::time_point paused_until() const { return paused_until_; }
    // Its calls answered for want of room have not all gone while those of the whole server pass
    // their part of the request memory: it reads no further until they have (AnsweredCalls).
    bool holds_back_answers() const { return shared_->answered_calls().holds_back(*answered_); }
    // Whether one of its calls has work (GrpcCall::has_work): a connection without is idle.
    bool holds_work() const;
    // The client acknowledged the server's settings: the connection's give-way order asks first of those that never do.
    bool settings_acked() const { return admission_.settled(); }
    // Frames waiting to be sent, reply bodies aside.
    size_t queued_frames() const { return nghttp2_session_get_outbound_queue_size(session_); }
    size_t open_calls() const { return calls_.size(); }
    // Ends the calls that have waited on their client, as of `now`, for the call idle time (or
    // the request wait); `sending`: the connection's writes moved since the last look.
    void end_idle_calls(std::chrono::steady_clock::time_point now, bool sending = false);
    // GOAWAY: no new calls; running calls finish; reply streams that never end end now.
    void stop();
    // GOAWAY as above, for a connection that stayed idle.
    void go_away();

    // For the calls.
    H2Shared& shared() override { return *shared_; }
    const std::shared_ptr<H2Shared>& shared_ptr() const override { return shared_; }
    const boost::asio::any_io_executor& strand() const override { return strand_; }
    const std::shared_ptr<rt::ConnectionInbox>& inbox() const override { return inbox_; }
    const std::shared_ptr<IdleRoom>& idle_room() const override { return idle_room_; }
    void wake() override { wake_(); }
    void submit_status_reply(int32_t id, const Metadata& fields) override;
    void submit_head(int32_t id, const Metadata& fields, ReplyWriter* body) override;
    void submit_trailers(int32_t id, const Metadata& fields) override;
    void resume(int32_t id) override;
    void reset(int32_t id) override;
    void consume(int32_t id, size_t bytes) override;
    bool start_after_receive(std::shared_ptr<GrpcCall> call) override;
    void start_held_calls() override;
    bool defer_head(std::shared_ptr<GrpcCall> call) override;
    void refused_for_room() override;
    AnsweredCalls::Entry answered(size_t bytes) override {
        return AnsweredCalls::Entry(shared_->answered_calls(), answered_, bytes);
    }
    void counted_as(int32_t id, Waiting kind) override;
    // The calls that asks for room have counted again, all told: an ask looks at the calls it
    // lets go of (and at entries gone stale in its order), not at all the connection holds.
    uint64_t recounted_for_room() const { return recounted_for_room_; }

private:
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                         uint8_t, void*);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
    static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_send_data(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t, nghttp2_data_source*, void*);
    GrpcCall* call_of(int32_t id);
    template <typename F>
    void to_call(GrpcCall& call, F&& event);
    // Ends the oldest calls waiting as `kind` until they have let go of `bytes` of the request
    // memory, or none is left.
    void give_up(Waiting kind, size_t bytes);
    void flood(FloodGuard::Kind kind);
    // Decides the heads that found no room, once the bytes in hand have been read; those held
    // are looked at again then (room may have come free), and with the idle calls.
    void decide_heads();
    // Refuses its oldest held heads until they have let go of `bytes` of the held heads' share.
    void give_up_held_heads(size_t bytes);
    // Counts its calls again where its uploads came up to pace since they were all last counted.
    void follow_uploads();
    // Counts all its calls again (at a look for idle calls, and at an ask where its windows or its
    // uploads' pace moved since), each after `look(call)`; or those whose moving lapsed.
    template <typename F>
    void recount_all(F&& look);
    void recount_lapsed(std::chrono::steady_clock::time_point now);
    Waiting count_again(int32_t id, GrpcCall& call, std::chrono::steady_clock::time_point now);

    std::shared_ptr<H2Shared> shared_;
    boost::asio::any_io_executor strand_;
    std::function<void()> wake_;
    std::shared_ptr<rt::ConnectionInbox> inbox_;
    std::shared_ptr<IdleRoom> idle_room_;
    std::shared_ptr<IdleRoom> held_room_;  // its held heads' share, all counted as kRequest
    CallAdmission admission_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<int32_t, std::shared_ptr<GrpcCall>> calls_;
    FloodGuard guard_;
    RefusalPace::Part refusals_;  // its calls refused for want of room
    std::shared_ptr<AnsweredCalls::Tally> answered_ = std::make_shared<AnsweredCalls::Tally>();
    IdleResetFilter resets_;
    std::vector<uint8_t>* sink_ = nullptr;  // the bytes to send, while produce runs
    size_t sink_max_ = 0;                   // and about how many it takes
    bool receiving_ = false;
    // Request bytes (DATA) received on the connection, and at the last look for idle calls.
    uint64_t request_bytes_ = 0;
    uint64_t request_bytes_seen_ = 0;
    uint64_t client_took_ = 0;   // client_took
    UploadPace uploads_;         // upload_moved
    bool writes_moving_ = true;  // writes_moving, as of the last look for idle calls
    size_t in_part_ = 0;         // its calls waiting for a message's rest
    // What its calls were last all counted at (uploads_moving): once its uploads come up to that
    // pace, those holding a message in part are counted as moving at once, not at their next event.
    bool uploads_counted_moving_ = false;
    std::vector<std::shared_ptr<GrpcCall>> to_start_;        // operations held back while receiving
    std::vector<std::shared_ptr<GrpcCall>> deferred_heads_;  // heads without room, until decided
    GiveUpOrder giving_up_;                                  // its calls, in the order give_up takes them
    uint64_t recounted_for_room_ = 0;                        // recounted_for_room
    // What its calls wait for changes with no event of theirs where its client's windows move (a
    // reply frame that shuts the connection's window holds the others' replies back): counted, and
    // what they were last all counted at.
    uint64_t windows_moved_ = 0;
    uint64_t windows_counted_ = 0;
    // Calls counted as moving by what their client moved within the last second (kMovedWithin),
    // with when that lapses: counted again then, at the next ask.
    std::deque<std::pair<std::chrono::steady_clock::time_point, int32_t>> lapsing_;
    bool failed_ = false;
    std::chrono::steady_clock::time_point paused_until_{};
};

}  // namespace orvanel::transport
