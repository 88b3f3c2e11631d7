#include "transport/h2_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "core/check.h"
#include "rt/io_wake.h"
#include "transport/h2_connection.h"

namespace orvanel::transport {

namespace {

namespace ip = boost::asio::ip;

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
    boost::system::error_code ec;
    auto& a = *s->acceptor_;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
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
                                if (!ec) {
                                    if (shared_->stopping() || !shared_->try_add_connection()) {
                                        boost::system::error_code ignored;
                                        socket.close(ignored);  // over the connection limit
                                    } else {
                                        auto conn = std::make_shared<H2Connection>(std::move(socket), shared_);
                                        {
                                            Lock lock(mu_);
                                            std::erase_if(connections_, [](const auto& w) { return w.expired(); });
                                            connections_.push_back(conn);
                                        }
                                        boost::asio::dispatch(conn->strand(), [conn] { conn->start(); });
                                    }
                                }
                                accept();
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
