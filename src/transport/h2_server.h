// The gRPC listener: accepts connections and serves each with an HTTP/2 session of ours on one
// of the runtime's io_contexts, dealt in turn. No thread of its own: a call waiting for
// anything holds none. At the connection limit a new connection takes the place of another, as
// its client's share allows (client_share.h); out of descriptors, it waits before it accepts
// again. Connections waiting to be taken are taken in turns, those whose client has gone closed
// unread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/thread_annotations.h"
#include "transport/h2_limits.h"

namespace orvanel::transport {

class H2Connection;

struct ServerOptions {
    std::string bind;  // "0.0.0.0:50051", "[::1]:0"
    H2Limits limits{};
    // Charged with the state of open calls; the process's request memory when null.
    RequestMemory* memory = nullptr;
};

class H2Server {
public:
    // Binds and starts accepting; fails when the address cannot be bound.
    // Accepts on the first of `ios` and places each connection on the next of them, where it
    // stays: an io_context run by one thread keeps a connection's work on that thread.
    static Result<std::unique_ptr<H2Server>> start(const ServerOptions& options, std::shared_ptr<Dispatcher> dispatcher,
                                                   std::vector<boost::asio::io_context*> ios);
    static Result<std::unique_ptr<H2Server>> start(const ServerOptions& options, std::shared_ptr<Dispatcher> dispatcher,
                                                   boost::asio::io_context& io) {
        return start(options, std::move(dispatcher), std::vector<boost::asio::io_context*>{&io});
    }
    ~H2Server();  // shutdown(0) and wait()

    int port() const { return port_; }
    size_t connections() const { return shared_->connections(); }
    size_t live_calls() const { return shared_->live_calls(); }
    uint64_t calls_created() const { return shared_->calls_created(); }
    // Stops accepting and sends GOAWAY: no new calls, running calls finish and reply streams
    // that never end by themselves end now. After `drain` the connections still open close.
    void shutdown(std::chrono::milliseconds drain) EXCLUDES(mu_);
    // Waits for the connections to close and for every operation handed to the dispatcher.
    void wait() EXCLUDES(mu_);

private:
    H2Server(std::vector<boost::asio::io_context*> ios, std::shared_ptr<H2Shared> shared);
    void accept();
    void accept_failed(const boost::system::error_code& ec);
    void accept_waiting();
    // Opens or refuses the connection; false when connections were asked to give way to it (the
    // listener accepts on once they have answered).
    bool take(boost::asio::ip::tcp::socket socket);
    void open_connection(boost::asio::ip::tcp::socket socket) EXCLUDES(mu_);
    bool make_room(boost::asio::ip::tcp::socket socket) EXCLUDES(mu_);
    void ask_to_give_way(std::shared_ptr<std::vector<std::weak_ptr<H2Connection>>> asked, size_t next,
                         boost::asio::ip::tcp::socket socket);
    void each_connection(void (H2Connection::*fn)()) EXCLUDES(mu_);

    boost::asio::io_context& io_;  // the acceptor's
    std::vector<boost::asio::io_context*> ios_;
    size_t next_io_ = 0;  // on the acceptor's strand
    std::shared_ptr<H2Shared> shared_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    // On the acceptor's strand: the wait before accepting again after a failed accept, and how
    // long it is (zero while accepting works).
    std::unique_ptr<boost::asio::steady_timer> accept_pause_;
    std::chrono::milliseconds accept_delay_{0};
    std::chrono::steady_clock::time_point warned_at_{};  // when the listener last said it cannot accept
    // Taken alone: nothing else is locked under it.
    Mutex mu_;
    std::vector<std::weak_ptr<H2Connection>> connections_ GUARDED_BY(mu_);
    std::chrono::steady_clock::time_point drain_until_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::max();
    bool shut_ GUARDED_BY(mu_) = false;
    int port_ = 0;
};

}  // namespace orvanel::transport
