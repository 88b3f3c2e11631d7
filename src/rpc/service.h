// The service interface of the handler: one operation per method, typed by its request and
// reply messages. Operations that take one request run on the runtime's worker lanes and may
// block; those that read a request stream are coroutines that wait without a thread and hop to
// the blocking lane themselves for their engine work.
#pragma once

#include <memory>
#include <variant>

#include "api/messages.h"
#include "rpc/request_decoder.h"
#include "rpc/service_methods.h"
#include "rt/async.h"
#include "transport/dispatcher_types.h"
#include "transport/streams.h"

namespace orvanel::rpc {

// A unary or client-streaming reply: the message and the metadata that travels with it.
template <typename R>
struct Replied {
    R message;
    transport::Metadata metadata;
};
template <typename R>
using Outcome = std::variant<Replied<R>, transport::RpcStatus>;

template <typename R>
Outcome<R> reply(R message) {
    return Replied<R>{std::move(message), {}};
}

// A request stream whose items are messages of type M.
template <typename M>
class TypedRequestStream {
public:
    explicit TypedRequestStream(transport::RequestStream stream) : stream_(std::move(stream)) {}

    struct End {};
    struct Cancelled {};
    using Item = std::variant<M, transport::RpcStatus, End, Cancelled>;

    // `co_await requests.next()`: the next item, waiting without a thread; a status, the end
    // or the cancel is the last item.
    class [[nodiscard]] Next {
    public:
        explicit Next(TypedRequestStream& s) : s_(s), inner_(s.stream_) {}
        bool await_ready() { return inner_.await_ready(); }
        bool await_suspend(std::coroutine_handle<> h) { return inner_.await_suspend(h); }
        Item await_resume() { return s_.typed(inner_.await_resume()); }

    private:
        TypedRequestStream& s_;
        transport::RequestStream::NextItem inner_;
    };
    // Asking for the next item lets go of the charge of the message handed out last: the
    // handler is done with it.
    Next next() {
        last_memory_ = {};
        return Next(*this);
    }

    // The encoded size of the message `next` handed out last.
    size_t last_encoded_size() const { return last_encoded_size_; }
    // What that message holds in memory, decoded: it stays charged until the next `next`.
    size_t last_memory_size() const { return last_memory_size_; }
    // The caller cancelled: also true once the stream has ended, when it cancels afterwards.
    bool cancelled() const { return stream_.cancelled(); }
    // Where a waiting next() resumes (see transport::RequestStream::resume_on), for other waits of the
    // same operation.
    const rt::Scheduler* resumes_on() const { return stream_.resumes_on(); }

private:
    Item typed(transport::RequestItem item) {
        if (auto* m = std::get_if<std::unique_ptr<transport::DecodedMessage>>(&item)) {
            last_encoded_size_ = (*m)->encoded_size;
            last_memory_size_ = (*m)->memory_size;
            last_memory_ = std::move((*m)->memory);
            return std::move(request_as<M>(**m));
        }
        if (auto* s = std::get_if<transport::RpcStatus>(&item)) return std::move(*s);
        if (std::holds_alternative<transport::StreamCancelled>(item)) return Cancelled{};
        return End{};
    }

    transport::RequestStream stream_;
    size_t last_encoded_size_ = 0;
    size_t last_memory_size_ = 0;
    RequestMemory::Hold last_memory_;
};

class Service {
public:
    virtual ~Service() = default;

#define ORVANEL_DECLARE_Unary(op, Req, Rep) virtual Outcome<Rep> op(transport::CallContext& call, Req request) = 0;
#define ORVANEL_DECLARE_ServerStreaming(op, Req, Rep) \
    virtual transport::StreamOutcome op(transport::CallContext& call, Req request) = 0;
#define ORVANEL_DECLARE_ClientStreaming(op, Req, Rep) \
    virtual rt::Async<Outcome<Rep>> op(transport::CallContext& call, TypedRequestStream<Req> requests) = 0;
#define ORVANEL_DECLARE_Bidirectional(op, Req, Rep) \
    virtual transport::StreamOutcome op(transport::CallContext& call, TypedRequestStream<Req> requests) = 0;
#define ORVANEL_DECLARE(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_DECLARE_##Kind(op, Req, Rep)
    ORVANEL_SERVICE_METHODS(ORVANEL_DECLARE)
#undef ORVANEL_DECLARE
#undef ORVANEL_DECLARE_Unary
#undef ORVANEL_DECLARE_ServerStreaming
#undef ORVANEL_DECLARE_ClientStreaming
#undef ORVANEL_DECLARE_Bidirectional
};

}  // namespace orvanel::rpc
