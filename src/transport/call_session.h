// What a call needs of the HTTP/2 session that carries its stream: the shared server state,
// its connection's strand and inbox, and the frames it submits. The session implements it, so
// that a call knows its session only through this face.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "rt/connection_inbox.h"
#include "transport/call_admission.h"
#include "transport/h2_limits.h"
#include "transport/idle_room.h"

namespace orvanel::transport {

class GrpcCall;
class ReplyWriter;

// A frame's worth: the smallest DATA frame a peer may take (SETTINGS_MAX_FRAME_SIZE at its least).
// A client that opened its windows, or took what the connection wrote, by this much reads.
inline constexpr uint64_t kFrameWorth = 16 * 1024;
// A client that moved a call's bytes (its upload's, or its replies all taken) within this moves them.
inline constexpr std::chrono::seconds kMovedWithin{1};

class CallSession {
public:
    virtual ~CallSession() = default;

    virtual H2Shared& shared() = 0;
    virtual const std::shared_ptr<H2Shared>& shared_ptr() const = 0;
    virtual const boost::asio::any_io_executor& strand() const = 0;
    // For work from other threads; it outlives the session while such work is on its way.
    virtual const std::shared_ptr<rt::ConnectionInbox>& inbox() const = 0;
    // Something made on the strand (a reply, a deadline) waits to be sent.
    virtual void wake() = 0;
    // True while the session produces frames (its data sources are being read).
    virtual bool producing() const = 0;
    // Where the connection's calls count the request memory they hold while they wait on their
    // clients; it outlives the session while a call holds it.
    virtual const std::shared_ptr<IdleRoom>& idle_room() const = 0;
    // A call of its now counts as waiting for `kind` (GrpcCall::recount, where that changed): the
    // order in which its calls give their room up follows it.
    virtual void counted_as(int32_t id, Waiting kind) = 0;
    // How its calls take room before their requests come.
    virtual CallAdmission& admission() = 0;
    // The client's window (the stream's or the connection's) has no room for reply bytes.
    virtual bool window_closed(int32_t id) const = 0;
    // Reply bytes the client's windows let out now, and what a stream's window lets out before
    // its client opens it.
    virtual size_t send_window(int32_t id) const = 0;
    virtual size_t initial_send_window() const = 0;
    // What the stream's own window lets out now, whatever the connection's does.
    virtual size_t stream_send_window(int32_t id) const = 0;
    // What its client has been seen taking of what the connection sends, all told: the bytes by
    // which it opened the connection's window, and a frame's worth (16 KiB) for each look for idle
    // calls at which the connection's writes moved. A client that reads makes it grow.
    virtual uint64_t client_took() const = 0;
    // Bytes of a DATA frame past its stream's first came for a call that reads them: an upload on
    // its way.
    virtual void upload_moved(size_t bytes) = 0;
    // A call of its begins (true) or ends (false) waiting for the rest of a message in part.
    virtual void message_in_part(bool held) = 0;
    // Its uploads came within the last second at a frame's worth (16 KiB) for each message in part
    // it waits for: a client that sends them one after another keeps each of them coming, however
    // long one waits behind the others' frames.
    virtual bool uploads_moving() const = 0;
    // The socket took some of its writes between the last two looks for idle calls (none made yet
    // counts as moving): a WINDOW_UPDATE queued behind them goes out. One whose client does not
    // read its socket keeps them, and its window updates, in.
    virtual bool writes_moving() const = 0;

    virtual void submit_status_reply(int32_t id, const Metadata& fields) = 0;
    // The reply head; `body` is the data source of the DATA frames that follow it.
    virtual void submit_head(int32_t id, const Metadata& fields, ReplyWriter* body) = 0;
    virtual void submit_trailers(int32_t id, const Metadata& fields) = 0;
    virtual void resume(int32_t id) = 0;
    // RST_STREAM CANCEL: the call ends as a client's reset would end it.
    virtual void reset(int32_t id) = 0;
    // Opens the client's window again by `bytes` the call has taken.
    virtual void consume(int32_t id, size_t bytes) = 0;
    // While received bytes are being read: keeps `call` to start once they have all been read
    // (true), so that a reset that follows its request in them is seen first. False: start it now.
    virtual bool start_after_receive(std::shared_ptr<GrpcCall> call) = 0;
    // Starts the calls held back until now: at the end of the bytes read, and before another
    // call's request is decoded (a long decode must not keep decoded requests waiting, and a
    // reset sent right after its request has been read by then).
    virtual void start_held_calls() = 0;
    // Keeps `call`, whose head found no room, to be decided once the bytes received have all been
    // read (GrpcCall::decide_head), and while it is held; false past the most heads a connection
    // keeps so.
    virtual bool defer_head(std::shared_ptr<GrpcCall> call) = 0;
    // A call of its was refused for want of room, or gave its room up to a request with work
    // (GrpcCall::paying): the connection pays for it.
    virtual void refused_for_room() = 0;
    // A call of its answered for want of room (refused, or given up) keeps `bytes` of objects
    // that no charge counts until it is gone: counted as the connection's (AnsweredCalls).
    virtual AnsweredCalls::Entry answered(size_t bytes) = 0;

protected:
    CallSession() = default;
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;
};

}  // namespace orvanel::transport
