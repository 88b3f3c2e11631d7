// One HTTP/2 server connection as nghttp2 runs it, without its socket: bytes in, bytes out,
// one GrpcCall per request stream. Every member runs on the connection's strand; `wake` is
// called there when something made on it (a reply, a deadline) waits to be sent.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "rpc/flood_guard.h"
#include "rpc/grpc_call.h"
#include "rpc/h2_limits.h"
#include "rpc/session_inbox.h"

namespace orvanel::rpc {

class H2Session {
public:
    H2Session(std::shared_ptr<H2Shared> shared, boost::asio::any_io_executor strand, std::function<void()> wake);
    ~H2Session();  // abandons every call still open
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Feeds bytes from the client; false: the connection is beyond saving (protocol error,
    // flood); what is left to send (a GOAWAY) should still go out before it closes.
    bool receive(std::span<const uint8_t> bytes);
    // Appends what is ready to send, stopping once `out` holds about `max` bytes.
    void produce(std::vector<uint8_t>& out, size_t max);
    // True while produce runs (its data sources are being read).
    bool producing() const { return sink_ != nullptr; }
    // False once nothing more will be read or written: close the connection.
    bool alive() const;
    size_t open_calls() const { return calls_.size(); }
    // Ends the calls that have waited on their client for the call idle time.
    void end_idle_calls();
    // GOAWAY: no new calls; running calls finish; reply streams that never end end now.
    void stop();
    // GOAWAY as above, for a connection that stayed idle.
    void go_away();

    // For the calls.
    H2Shared& shared() { return *shared_; }
    const std::shared_ptr<H2Shared>& shared_ptr() const { return shared_; }
    const boost::asio::any_io_executor& strand() const { return strand_; }
    // For work from other threads; it outlives the session while such work is on its way.
    const std::shared_ptr<SessionInbox>& inbox() const { return inbox_; }
    void wake() { wake_(); }
    void submit_status_reply(int32_t id, const Metadata& fields);
    void submit_head(int32_t id, const Metadata& fields, GrpcCall* body);
    void submit_trailers(int32_t id, const Metadata& fields);
    void resume(int32_t id);
    // RST_STREAM CANCEL: the call ends as a client's reset would end it.
    void reset(int32_t id);
    void consume(int32_t id, size_t bytes);
    // While received bytes are being read: keeps `call` to start once they have all been read
    // (true), so that a reset that follows its request in them is seen first. False: start it now.
    bool start_after_receive(std::shared_ptr<GrpcCall> call);
    // Starts the calls held back until now: at the end of the bytes read, and before another
    // call's request is decoded (a long decode must not keep decoded requests waiting, and a
    // reset sent right after its request has been read by then).
    void start_held_calls();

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
    void flood(FloodGuard::Kind kind);

    std::shared_ptr<H2Shared> shared_;
    boost::asio::any_io_executor strand_;
    std::function<void()> wake_;
    std::shared_ptr<SessionInbox> inbox_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<int32_t, std::shared_ptr<GrpcCall>> calls_;
    FloodGuard guard_;
    std::vector<uint8_t>* sink_ = nullptr;  // the bytes to send, while produce runs
    bool receiving_ = false;
    std::vector<std::shared_ptr<GrpcCall>> to_start_;  // operations held back while receiving
    bool failed_ = false;
};

}  // namespace orvanel::rpc
