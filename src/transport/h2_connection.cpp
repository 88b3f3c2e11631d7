#include "transport/h2_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/completion_condition.hpp>
#include <boost/asio/write.hpp>

#include "transport/client_share.h"

namespace orvanel::transport {

namespace {
constexpr size_t kReadBytes = 64 * 1024;
constexpr size_t kWriteBytes = 256 * 1024;
// Frames the session may queue (acknowledgements, window updates, reply heads, resets) while a
// write waits for the client: past them the connection reads no further until the write is done.
constexpr size_t kMostQueuedFrames = 256;
// Bytes the socket holds unsent: what the connection sends next (a window update the client's
// upload waits for, an answer) queues behind no more than these and the write on its way.
constexpr int kMostUnsentBytes = 64 * 1024;

int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}
}  // namespace

H2Connection::H2Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<H2Shared> shared)
    : socket_(std::move(socket)),
      client_(client_of(socket_)),
      shared_(std::move(shared)),
      idle_timer_(socket_.get_executor()),
      call_idle_timer_(socket_.get_executor()),
      pause_timer_(socket_.get_executor()),
      quiet_since_(now_ticks()),
      unsettled_since_(now_ticks()) {}

H2Connection::~H2Connection() {
    session_.reset();
    shared_->connection_closed();
}

void H2Connection::start() {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    const int unsent = kMostUnsentBytes;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    socket_.non_blocking(true, ignored);
    // The session wakes its connection from the strand; the connection outlives its session.
    session_ = std::make_unique<H2Session>(
        shared_, socket_.get_executor(), [this] { flush(); }, client_);
    read();
    flush();
    look_for_idle_calls();
}

void H2Connection::stop() {
    if (closed_) return;
    session_->stop();
    flush();
}

void H2Connection::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    idle_timer_.cancel();
    call_idle_timer_.cancel();
    pause_timer_.cancel();
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Calls still open are abandoned now, not when the last handler lets go of the connection.
    session_.reset();
}

bool H2Connection::give_way(bool even_with_work) {
    if (closed_ || !session_) return false;
    if (!even_with_work && session_->holds_work()) {
        quiet_since_.store(0, std::memory_order_relaxed);
        return false;
    }
    // The client may not read: what the socket does not take now is not waited for.
    session_->go_away();
    if (!writing_) {
        out_.clear();
        session_->produce(out_, kWriteBytes);
        boost::system::error_code ignored;
        socket_.write_some(boost::asio::buffer(out_), ignored);
    }
    close();
    return true;
}

// A connection waits for bytes without a buffer of its own, and reads them into its thread's:
// the session keeps what it needs of them before it returns. Thousands of connections, most of
// them waiting, would otherwise hold a read buffer each that no budget charges.
//
// It reads on while a write waits for the socket, as the client's uploads, window updates and
// resets must not wait for it to read its downloads; what it answers meanwhile queues in the
// session, and a client that reads nothing can make it queue only so many frames: past them the
// connection reads no further until its write is done.
void H2Connection::read() {
    if (closed_ || reading_ || !session_->wants_read()) return;
    if (writing_ && session_->queued_frames() >= kMostQueuedFrames) return;
    if (read_paused()) return;
    // Its calls answered for want of room go with its next writes, which wake it.
    if (session_->holds_back_answers()) return;
    reading_ = true;
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->reading_ = false;
                           if (self->closed_) return;
                           if (ec) return self->close();
                           self->read_ready();
                       });
}

// Reads on once the session's pause is over (H2Session::paused_until).
bool H2Connection::read_paused() {
    const auto until = session_->paused_until();
    if (until <= std::chrono::steady_clock::now()) return false;
    if (pause_timer_running_) return true;
    pause_timer_running_ = true;
    pause_timer_.expires_at(until);
    pause_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->pause_timer_running_ = false;
        if (ec || self->closed_) return;
        self->read();
    });
    return true;
}

void H2Connection::read_ready() {
    thread_local std::vector<uint8_t> in(kReadBytes);
    boost::system::error_code ec;
    const size_t n = socket_.read_some(boost::asio::buffer(in), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return read();
    if (ec) return close();
    session_->receive(std::span<const uint8_t>(in.data(), n));
    if (unsettled_since() != 0 && session_->settings_acked()) unsettled_since_.store(0, std::memory_order_relaxed);
    flush();
    read();
}

void H2Connection::flush() {
    if (closed_ || writing_) return;
    out_.clear();
    session_->produce(out_, kWriteBytes);
    if (out_.empty()) {
        // Nothing more to send for now: the write buffer is let go of rather than kept, at up
        // to its full size, by every connection that once sent much.
        std::vector<uint8_t>().swap(out_);
        if (!session_->alive()) return close();
        watch_idle();
        return read();
    }
    writing_ = true;
    // Each part of the write the socket takes counts as the connection moving.
    auto progress = [this, done = size_t(0)](const boost::system::error_code& ec, size_t n) mutable {
        if (n != done) ++written_parts_;
        done = n;
        return boost::asio::transfer_all()(ec, n);
    };
    boost::asio::async_write(socket_, boost::asio::buffer(out_), std::move(progress),
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                 self->writing_ = false;
                                 if (self->closed_) return;
                                 if (ec) return self->close();
                                 self->flush();
                             });
    read();
}

// A connection with no call open for the idle time is let go. The timer is left running while
// calls come and go, and looks again when it expires: setting and cancelling it at every call
// cost two timer syscalls per call on the io thread.
void H2Connection::watch_idle() {
    const bool idle = session_->open_calls() == 0;
    if (idle == idle_) return;
    idle_ = idle;
    if (!idle) return;
    idle_since_ = std::chrono::steady_clock::now();
    // Its last calls have ended: quiet from now on, which puts a client that keeps making calls
    // behind connections that have been idle longer when one must give way.
    quiet_since_.store(idle_since_.time_since_epoch().count(), std::memory_order_relaxed);
    if (!idle_timer_running_) start_idle_timer(idle_since_ + shared_->limits().idle_timeout);
}

// Calls left waiting on their client are looked at four times per call idle time or request
// wait, the shorter (see GrpcCall::idle_check), by one timer per connection rather than one per
// call.
void H2Connection::look_for_idle_calls() {
    if (closed_) return;  // the timer holds the connection: none is set once it is closed
    const H2Limits& limits = shared_->limits();
    call_idle_timer_.expires_after(std::max<std::chrono::milliseconds>(
        std::min(limits.call_idle_timeout, limits.request_wait) / 4, std::chrono::milliseconds(1)));
    call_idle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->closed_) return;
        // Calls waiting for their requests may wait for a window update still in our writes.
        const bool sending = self->written_parts_ != self->written_parts_seen_;
        self->written_parts_seen_ = self->written_parts_;
        self->session_->end_idle_calls(std::chrono::steady_clock::now(), sending);
        self->look_at_work();
        self->flush();
        self->look_for_idle_calls();
    });
}

// Whether it holds a call with work, for the listener to know which connections may give way.
void H2Connection::look_at_work() {
    if (session_->holds_work()) {
        quiet_since_.store(0, std::memory_order_relaxed);
    } else if (quiet_since() == 0) {
        quiet_since_.store(now_ticks(), std::memory_order_relaxed);
    }
}

void H2Connection::start_idle_timer(std::chrono::steady_clock::time_point at) {
    idle_timer_running_ = true;
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->idle_timer_running_ = false;
        if (ec || self->closed_ || !self->idle_) return;  // a call is open: its end starts the timer again
        const auto due = self->idle_since_ + self->shared_->limits().idle_timeout;
        if (std::chrono::steady_clock::now() < due) return self->start_idle_timer(due);
        if (self->session_->open_calls() != 0) return;
        self->idle_ = false;
        self->session_->go_away();
        self->flush();
    });
}

}  // namespace orvanel::transport
