// One accepted TCP connection: its socket, its strand and the H2Session it feeds. It reads on
// while a write is on its way, up to a bound on the frames its session queues meanwhile.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/h2_session.h"

namespace orvanel::transport {

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<H2Shared> shared);
    ~H2Connection();
    boost::asio::any_io_executor strand() { return socket_.get_executor(); }
    // On the socket's strand from here on.
    void start();
    // GOAWAY and the stop of never-ending streams; the connection closes once its calls end.
    void stop();
    // Closes at once: every call still open is abandoned.
    void close();
    // Closes the connection for a new one (GOAWAY first, as far as the socket takes it at once),
    // unless one of its calls has work and not `even_with_work`: false then.
    bool give_way(bool even_with_work);
    // Its client's address (client_of), as it was accepted.
    const boost::asio::ip::address& client() const { return client_; }
    // Since when (steady clock ticks) it has waited for its client to acknowledge the server's
    // settings; 0 once it has. Read from any thread, as quiet_since.
    int64_t unsettled_since() const { return unsettled_since_.load(std::memory_order_relaxed); }
    // Since when (steady clock ticks) it has held no call with work, as last seen on its strand;
    // 0 while it holds one. Read from any thread, to pick the connection that gives way.
    int64_t quiet_since() const { return quiet_since_.load(std::memory_order_relaxed); }

private:
    void read();
    void read_ready();
    void flush();
    void watch_idle();
    void start_idle_timer(std::chrono::steady_clock::time_point at);
    void look_for_idle_calls();
    void look_at_work();
    bool read_paused();

    boost::asio::ip::tcp::socket socket_;
    const boost::asio::ip::address client_;
    std::shared_ptr<H2Shared> shared_;
    std::unique_ptr<H2Session> session_;
    boost::asio::steady_timer idle_timer_;
    boost::asio::steady_timer call_idle_timer_;
    boost::asio::steady_timer pause_timer_;
    std::vector<uint8_t> out_;
    bool reading_ = false;
    bool writing_ = false;
    bool idle_ = false;  // no call open, since idle_since_
    std::chrono::steady_clock::time_point idle_since_;
    bool idle_timer_running_ = false;
    bool pause_timer_running_ = false;
    bool closed_ = false;
    // Parts of writes the socket took, and at the last look for idle calls.
    uint64_t written_parts_ = 0;
    uint64_t written_parts_seen_ = 0;
    std::atomic<int64_t> quiet_since_;
    std::atomic<int64_t> unsettled_since_;
};

}  // namespace orvanel::transport
