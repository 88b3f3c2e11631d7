#include "transport/h2_server.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include <poll.h>

#include "core/check.h"
#include "core/log.h"
#include "rt/io_wake.h"
#include "transport/client_share.h"
#include "transport/h2_connection.h"

namespace orvanel::transport {

namespace {

namespace ip = boost::asio::ip;

constexpr const char* kLogTarget = "orvanel::transport";
// After a failed accept the listener waits before it tries again, doubling the wait up to the
// most while it keeps failing.
constexpr std::chrono::milliseconds kFirstAcceptDelay{10};
constexpr std::chrono::milliseconds kMostAcceptDelay{1000};
constexpr std::chrono::minutes kAcceptWarningEvery{1};
constexpr size_t kMostAskedToGiveWay = 8;
constexpr size_t kAcceptedAtOnce = 64;

Result<ip::tcp::endpoint> parse_bind(boost::asio::io_context& io, const std::string& bind) {
    auto bad = [&] { return fail(EngineError::io(IoError{0, "invalid gRPC listen address " + bind})); };
    const size_t colon = bind.rfind(':');
    if (colon == std::string::npos) return bad();
    std::string host = bind.substr(0, colon);
    const std::string port = bind.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, ip::resolver_base::numeric_service, ec);
    if (ec || results.empty()) return bad();
    return results.begin()->endpoint();
}

// Whether the client has already hung up: a connection that waited in the listen queue after
// its client closed it still holds what the client sent, which would be read and answered for no
// one. A client that opens connections faster than they are taken leaves many so.
bool hung_up(ip::tcp::socket& socket) {
    pollfd fd{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

H2Server::H2Server(std::vector<boost::asio::io_context*> ios, std::shared_ptr<H2Shared> shared)
    : io_(*ios.front()), ios_(std::move(ios)), shared_(std::move(shared)) {}

Result<std::unique_ptr<H2Server>> H2Server::start(const ServerOptions& options, std::shared_ptr<Dispatcher> dispatcher,
                                                  std::vector<boost::asio::io_context*> ios) {
    ORVANEL_CHECK(!ios.empty(), "a gRPC listener needs an io_context");
    // Each io_context's wake descriptor is opened now, not with its first connection, so the
    // process's descriptor count does not move with the first few connections.
    for (auto* io : ios) rt::IoWake::of(*io);
    ORVANEL_ASSIGN(auto endpoint, parse_bind(*ios.front(), options.bind));
    std::unique_ptr<H2Server> s(new H2Server(
        std::move(ios), std::make_shared<H2Shared>(std::move(dispatcher), options.limits,
                                                   options.memory ? *options.memory : RequestMemory::process())));
    s->acceptor_ = std::make_shared<ip::tcp::acceptor>(boost::asio::make_strand(s->io_));
    s->accept_pause_ = std::make_unique<boost::asio::steady_timer>(s->acceptor_->get_executor());
    boost::system::error_code ec;
    auto& a = *s->acceptor_;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (!ec) a.non_blocking(true, ec);
    if (ec) {
        return fail(EngineError::io(
            IoError{ec.value(), "failed to bind gRPC listener on " + options.bind + ": " + ec.message()}));
    }
    s->port_ = a.local_endpoint().port();
    s->shared_->memory().add_reclaimer(&s->shared_->idle_rooms());
    s->accept();
    return s;
}

H2Server::~H2Server() {
    shutdown(std::chrono::milliseconds(0));
    wait();
    shared_->memory().remove_reclaimer(&shared_->idle_rooms());
    shared_->idle_rooms().detach();
}

void H2Server::accept() {
    boost::asio::io_context& io = *ios_[next_io_++ % ios_.size()];
    acceptor_->async_accept(boost::asio::make_strand(io),
                            [this, acceptor = acceptor_](const boost::system::error_code& ec, ip::tcp::socket socket) {
                                if (!acceptor->is_open()) return;
                                if (ec) return accept_failed(ec);
                                accept_delay_ = std::chrono::milliseconds(0);
                                if (take(std::move(socket))) accept_waiting();
                            });
}

// The listen queue is emptied in turns of several connections: the acceptor gets one turn of
// its io thread among the connections' reads, and a new client must not wait in the queue behind
// the connections of one that opens them as fast as they are taken.
void H2Server::accept_waiting() {
    for (size_t i = 0; i < kAcceptedAtOnce; ++i) {
        boost::system::error_code ec;
        ip::tcp::socket socket = acceptor_->accept(boost::asio::make_strand(*ios_[next_io_ % ios_.size()]), ec);
        if (ec) break;  // none waiting; a failure the next accept meets again
        ++next_io_;
        if (!take(std::move(socket))) return;  // accepts on once connections have been asked
    }
    accept();
}

bool H2Server::take(ip::tcp::socket socket) {
    if (shared_->stopping() || hung_up(socket)) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return true;
    }
    if (shared_->try_add_connection()) {
        open_connection(std::move(socket));
        return true;
    }
    return make_room(std::move(socket));
}

// Out of descriptors (or of kernel memory for sockets), an accept tried again at once fails
// again at once while the connection waits in the listen queue: the listener waits, longer each
// time while it keeps failing, and says so once a minute at most (while descriptors are short,
// each one freed lets one accept through before the next fails). The connections open
// meanwhile are served as before.
void H2Server::accept_failed(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::connection_aborted) return accept();  // gone before it was taken
    accept_delay_ = accept_delay_.count() == 0 ? kFirstAcceptDelay : std::min(accept_delay_ * 2, kMostAcceptDelay);
    const auto now = std::chrono::steady_clock::now();
    if (warned_at_ == std::chrono::steady_clock::time_point{} || now - warned_at_ >= kAcceptWarningEvery) {
        warned_at_ = now;
        log::warn(kLogTarget, "gRPC listener cannot accept connections; trying again later", {{"error", ec.message()}});
    }
    accept_pause_->expires_after(accept_delay_);
    accept_pause_->async_wait([this, acceptor = acceptor_](const boost::system::error_code& waited) {
        if (waited || !acceptor->is_open()) return;
        accept();
    });
}

void H2Server::open_connection(ip::tcp::socket socket) {
    auto conn = std::make_shared<H2Connection>(std::move(socket), shared_);
    {
        Lock lock(mu_);
        std::erase_if(connections_, [](const auto& w) { return w.expired(); });
        connections_.push_back(conn);
    }
    boost::asio::dispatch(conn->strand(), [conn] { conn->start(); });
}

// At the connection limit a connection gives way to the new one by client (give_way_order), so
// that one client's connections cannot keep others out nor push out theirs. One closed whatever
// its calls do is not waited for, and a new connection no connection gives way to is closed at
// once.
bool H2Server::make_room(ip::tcp::socket socket) {
    std::vector<std::shared_ptr<H2Connection>> conns;
    {
        Lock lock(mu_);
        for (auto& weak : connections_)
            if (auto conn = weak.lock()) conns.push_back(std::move(conn));
    }
    std::vector<OpenConnection> open;
    open.reserve(conns.size());
    for (const auto& conn : conns) open.push_back({conn->client(), conn->quiet_since(), conn->unsettled_since()});
    const GiveWayOrder order = give_way_order(
        open, client_of(socket), std::chrono::steady_clock::now().time_since_epoch().count(), kMostAskedToGiveWay);
    if (order.closed) {
        auto conn = std::move(conns[*order.closed]);
        boost::asio::post(conn->strand(), [conn] { conn->give_way(true); });
        shared_->add_connection();
        open_connection(std::move(socket));
        return true;
    }
    if (order.asked.empty()) {
        boost::system::error_code ignored;
        socket.close(ignored);  // over the connection limit
        return true;
    }
    auto asked = std::make_shared<std::vector<std::weak_ptr<H2Connection>>>();
    for (size_t i : order.asked) asked->push_back(conns[i]);
    ask_to_give_way(std::move(asked), 0, std::move(socket));
    return false;
}

// Each connection is asked on its strand, where it knows its calls; the answer comes back to
// the acceptor's strand, which accepts nothing more meanwhile. One that turns out to have work
// says so, and is not asked again until it is quiet again.
void H2Server::ask_to_give_way(std::shared_ptr<std::vector<std::weak_ptr<H2Connection>>> asked, size_t next,
                               ip::tcp::socket socket) {
    if (next == asked->size()) {
        boost::system::error_code ignored;
        socket.close(ignored);  // over the connection limit
        return accept();
    }
    auto conn = (*asked)[next].lock();
    if (!conn) return ask_to_give_way(std::move(asked), next + 1, std::move(socket));  // closed meanwhile
    boost::asio::post(conn->strand(), [this, acceptor = acceptor_, asked = std::move(asked), next, conn,
                                       socket = std::move(socket)]() mutable {
        const bool gave_way = conn->give_way(false);
        conn.reset();
        boost::asio::post(acceptor->get_executor(), [this, acceptor, asked = std::move(asked), next, gave_way,
                                                     socket = std::move(socket)]() mutable {
            if (!acceptor->is_open()) return;
            if (!gave_way) return ask_to_give_way(std::move(asked), next + 1, std::move(socket));
            shared_->add_connection();
            open_connection(std::move(socket));
            accept();
        });
    });
}

void H2Server::each_connection(void (H2Connection::*fn)()) {
    std::vector<std::weak_ptr<H2Connection>> conns;
    {
        Lock lock(mu_);
        conns = connections_;
    }
    for (auto& weak : conns)
        if (auto conn = weak.lock()) boost::asio::post(conn->strand(), [conn, fn] { ((*conn).*fn)(); });
}

void H2Server::shutdown(std::chrono::milliseconds drain) {
    {
        Lock lock(mu_);
        if (shut_) return;
        shut_ = true;
        drain_until_ = std::chrono::steady_clock::now() + drain;
    }
    shared_->set_stopping();
    // The acceptor lives on its strand: close it there, and wait so no accept races the stop.
    std::promise<void> closed;
    boost::asio::post(acceptor_->get_executor(), [this, &closed] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        accept_pause_->cancel();
        closed.set_value();
    });
    if (!io_.stopped()) closed.get_future().wait();
    each_connection(&H2Connection::stop);
}

void H2Server::wait() {
    std::chrono::steady_clock::time_point drain_until;
    {
        Lock lock(mu_);
        drain_until = drain_until_;
    }
    if (!shared_->wait_connections(drain_until)) {
        each_connection(&H2Connection::close);
        shared_->wait_connections(std::chrono::steady_clock::time_point::max());
    }
    shared_->wait_operations();
}

}  // namespace orvanel::transport
