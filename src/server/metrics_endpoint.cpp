/*
 * Serves a few pages over HTTP/1.1 through asynchronous callbacks on the caller's io_context.
 * start_metrics_endpoint binds synchronously, then a Listener accepts sockets one after another
 * and gives those within the limit to a Connection. A Connection goes round read_request, on_read
 * and send until an error, a refusal or a request without keep-alive ends it. Both classes live
 * through the shared_ptr in their pending callback, so an object that starts no further operation
 * is destroyed. They share one counter of live connections.
 */
#include "server/metrics_endpoint.h"

// <utility> first: Boost 1.74's asio needs std::exchange declared before it under C++23.
#include <utility>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/log.h"
#include "layers/metric_text.h"
#include "layers/query_shape_snapshot.h"
#include "server/startup.h"

namespace orvanel::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Every reply, HEAD's and the refusals' too, is this one type (an empty body writes nothing):
// each message type costs the compiler a whole write chain.
using Response = http::response<http::string_body>;

// What a route answers; HEAD sends the same without the body.
struct Reply {
    http::status status = http::status::ok;
    const char* content_type = nullptr;  // nullptr: no Content-Type (404, 405)
    std::string body;
    bool allow = false;  // 405: name the methods the paths take
};

// Exact paths, query ignored: "/healthz/" is another path.
Reply route(http::verb method, std::string_view target) {
    // Without a '?' find returns npos and substr keeps the whole target; "/metrics?x=1" becomes
    // "/metrics".
    std::string_view path = target.substr(0, target.find('?'));
    enum class Route { Metrics, QueryShapes, Healthz };
    std::optional<Route> matched;
    if (path == "/metrics")
        matched = Route::Metrics;
    else if (path == "/debug/query-shapes")
        matched = Route::QueryShapes;
    else if (path == "/healthz")
        matched = Route::Healthz;
    // The path is judged before the method: POST to an unknown path gets 404, POST to "/metrics"
    // gets 405.
    if (!matched) return Reply{http::status::not_found, nullptr, {}};
    if (method != http::verb::get && method != http::verb::head)
        return Reply{http::status::method_not_allowed, nullptr, {}, true};
    switch (*matched) {
        case Route::Metrics:
            return Reply{http::status::ok, "text/plain; version=0.0.4", layers::render_metrics_text()};
        case Route::QueryShapes:
            return Reply{http::status::ok, "application/json", layers::write_query_shape_json()};
        case Route::Healthz:
            return Reply{http::status::ok, "text/plain; charset=utf-8", "ok"};
    }
    return Reply{http::status::not_found, nullptr, {}};
}

// A request the parser refused: answered where a status says why, then the connection closes.
std::optional<http::status> refusal_status(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    // The two limits above belong to this same category, so they must be tested first. The
    // exceptions are a client that closed its side, between requests or in the middle of one;
    // timeouts and socket errors have other categories and get no reply.
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return http::status::bad_request;
    return std::nullopt;
}

// One accepted socket. The live count must already include it at construction, as the destructor
// takes it off again. At most one read or write is pending at a time, so the members need no lock.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const MetricsEndpointLimits& limits, std::shared_ptr<std::atomic<size_t>> live)
        : stream_(std::move(socket)), limits_(limits), live_(std::move(live)) {}
    ~Connection() { live_->fetch_sub(1, std::memory_order_relaxed); }

    void read_request() {
        // A parser takes a single message, hence a new one per request. buffer_ is kept, because
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(limits_.max_header_bytes));
        parser_->body_limit(limits_.max_body_bytes);
        // One deadline for the whole request, header and body, and for the idle wait before it on
        // a kept connection.
        stream_.expires_after(limits_.idle_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

private:
    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) return close();
        if (ec) {
            log::trace(kLogTarget, "metrics connection ended", {{"error", ec.message()}});
            if (auto status = refusal_status(ec)) {
                // Set before the write starts, since its completion picks linger over close by
                // this flag.
                refused_ = true;
                // The version is fixed at 1.1 because parsing may have failed before the request's
                // own was read.
                send(empty_reply(*status, 11, false));
            }
            return;
        }
        // request and target refer into parser_, so they hold until read_request replaces it.
        const auto& request = parser_->get();
        auto target = request.target();
        Reply reply = route(request.method(), std::string_view(target.data(), target.size()));
        bool keep_alive = request.keep_alive();
        if (request.method() == http::verb::head) {
            auto head = empty_reply(reply.status, request.version(), keep_alive);
            set_headers(*head, reply);
            // Replaces the zero from empty_reply: HEAD announces the length GET would send, 2 for
            // "/healthz", with no body. prepare_payload here would set it back to 0.
            head->content_length(reply.body.size());
            send(std::move(head));
        } else {
            auto full = std::make_shared<Response>(reply.status, request.version());
            set_headers(*full, reply);
            full->keep_alive(keep_alive);
            full->body() = std::move(reply.body);
            // Takes Content-Length from the body, so it must follow the assignment above.
            full->prepare_payload();
            send(std::move(full));
        }
    }

    static std::shared_ptr<Response> empty_reply(http::status status, unsigned version, bool keep_alive) {
        auto r = std::make_shared<Response>(status, version);
        r->keep_alive(keep_alive);
        r->content_length(0);
        return r;
    }

    static void set_headers(Response& m, const Reply& reply) {
        if (reply.content_type) m.set(http::field::content_type, reply.content_type);
        if (reply.allow) m.set(http::field::allow, "GET, HEAD");
    }

    void send(std::shared_ptr<Response> message) {
        stream_.expires_after(limits_.idle_timeout);
        // async_write keeps a reference to the message, not a copy; the captured pointer keeps it
        // alive until the write completes.
        http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, size_t) {
            if (ec) {
                log::trace(kLogTarget, "metrics connection ended", {{"error", ec.message()}});
                return;
            }
            if (self->refused_)
                self->linger();
            else if (message->keep_alive())
                self->read_request();
            else
                self->close();
        });
    }

    // Ends the sending side, so the client sees the end of the stream. The socket itself closes
    // when the last callback lets go of the Connection.
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // After a refusal the client may still be sending: closing with its bytes unread would
    // reset the connection and could destroy the reply before the client reads it. Read and
    // drop what follows, within bounds, until the client closes its side.
    void linger() {
        close();
        // Set once for the whole drain and not renewed per read, so a client that trickles bytes
        // cannot stretch it.
        stream_.expires_after(limits_.idle_timeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(drain_buffer_),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    // A read adds at most 4096 bytes, so the total passes the
                                    // bound by no more than one buffer. Stopping releases the last
                                    // pointer and closes the socket.
                                    self->drained_ += n;
                                    if (!ec && self->drained_ <= kMaxDrainBytes) self->drain();
                                });
    }

    static constexpr size_t kMaxDrainBytes = 4 * 1024 * 1024;

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    MetricsEndpointLimits limits_;
    std::shared_ptr<std::atomic<size_t>> live_;
    bool refused_ = false;
    std::array<char, 4096> drain_buffer_;
    size_t drained_ = 0;
};

// Keeps one accept pending, or a one-second pause in its place, so on_accept does not run twice at
// once.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, tcp::acceptor acceptor, MetricsEndpointLimits limits)
        : io_(io), acceptor_(std::move(acceptor)), pause_(io), limits_(limits) {}

    void accept() {
        // The new socket gets a strand of its own: its callbacks do not overlap even if several
        // threads run the io_context.
        acceptor_.async_accept(asio::make_strand(io_),
                               [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                                   try {
                                       self->on_accept(ec, std::move(socket));
                                   } catch (const std::exception& e) {
                                       // Nothing restarts the endpoint; gRPC and the engine go on without it.
                                       log::error(kLogTarget, "metrics HTTP server crashed", {{"error", e.what()}});
                                   }
                               });
    }

private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;  // the runtime is stopping
        // The client gave up before it was accepted; the listening socket is still good, so the
        // next accept starts at once.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset) {
            accept();
            return;
        }
        if (ec) {
            // Out of descriptors and the like: retrying at once would spin.
            log::error(kLogTarget, "metrics endpoint accept failed", {{"error", ec.message()}});
            pause_.expires_after(std::chrono::seconds(1));
            pause_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
            return;
        }
        // fetch_add returns the count before the addition: with a limit of 64, the 64th connection
        // sees 63 and is served, the 65th sees 64 and is taken off again and closed.
        if (live_->fetch_add(1, std::memory_order_relaxed) >= limits_.max_connections) {
            live_->fetch_sub(1, std::memory_order_relaxed);
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Connection>(std::move(socket), limits_, live_)->read_request();
        }
        accept();
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    MetricsEndpointLimits limits_;
    // Shared because a Connection lowers it in its destructor and may outlive the Listener.
    std::shared_ptr<std::atomic<size_t>> live_ = std::make_shared<std::atomic<size_t>>(0);
};

EngineError io_error(const beast::error_code& ec) {
    return EngineError::io_errno(ec.value());
}

}  // namespace

Result<uint16_t> start_metrics_endpoint(asio::io_context& io, const SocketAddress& address,
                                        MetricsEndpointLimits limits) {
    beast::error_code ec;
    // Takes a numeric address; a host name is an error, not a lookup.
    auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) return std::unexpected(io_error(ec));
    tcp::endpoint endpoint(ip, address.port);
    tcp::acceptor acceptor(io);
    if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(io_error(ec));
    // Must come before bind to have effect: it lets a restarted server take the port while old
    // connections sit in TIME_WAIT.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(io_error(ec));
    if (acceptor.bind(endpoint, ec); ec) return std::unexpected(io_error(ec));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(io_error(ec));
    // Asked of the socket, since with port 0 the system chooses one.
    uint16_t port = acceptor.local_endpoint(ec).port();
    // No pointer is kept here: the pending accept's callback owns the Listener.
    std::make_shared<Listener>(io, std::move(acceptor), limits)->accept();
    return port;
}

}  // namespace orvanel::server
