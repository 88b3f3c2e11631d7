#include "rpc/service_dispatcher.h"

#include <algorithm>

#include "core/check.h"
#include "rpc/request_decoder.h"
#include "wire/codec.h"
#include "wire/property_blob.h"

namespace orvanel::rpc {

namespace {

template <typename R>
transport::UnaryOutcome encode_outcome(Outcome<R> outcome) {
    if (auto* status = std::get_if<transport::RpcStatus>(&outcome)) return std::move(*status);
    auto& replied = std::get<Replied<R>>(outcome);
    return transport::UnaryReply{std::move(replied.metadata), wire::encode(replied.message)};
}

// The copy of its request's bytes that a unary write makes as it runs, held beside its message
// until its call is done. A created record's body is stored as it came (moved; the log writes it
// from where it lies) unless typed properties head it, or its own first bytes read as a property
// blob's head (the stored body then leads with an empty one); an episode's payload is only
// measured. Other writes are charged a copy of all they were sent.
size_t write_copy_bytes(Method method, transport::DecodedMessage& request, size_t encoded) {
    switch (method) {
        case Method::CreateRecord: {
            const auto& create = request_as<api::CreateRequest>(request);
            return create.properties.empty() && !wire::has_property_blob(create.body) ? 0 : encoded;
        }
        case Method::RecordEpisode:
            return 0;
        default:
            return encoded * kSingleWriteCopies;
    }
}

}  // namespace

ServiceDispatcher::ServiceDispatcher(std::shared_ptr<Service> service, rt::Runtime& runtime, Interceptor interceptor,
                                     RequestMemory& memory)
    : service_(std::move(service)), runtime_(runtime), interceptor_(std::move(interceptor)), memory_(memory) {}

bool ServiceDispatcher::serves(std::string_view path) const {
    return under_service_prefix(path);
}

std::optional<transport::Route> ServiceDispatcher::route(std::string_view path) const {
    auto method = match_path(path);
    if (!method) return std::nullopt;
    return route_of(*method);
}

std::optional<transport::RpcStatus> ServiceDispatcher::intercept(transport::CallContext& call) {
    return interceptor_ ? interceptor_(call) : std::nullopt;
}

// Every transport decodes here, so a decoded message is charged whoever received it. The decode
// holds the most it may take while it runs, so that no number of decodes at once can pass the
// budget, then keeps what the message holds for as long as the message lives: a message whose
// bytes could be measured holds what was measured, taken as is. A unary call whose operation may
// wait on the disk (a write, or a look-up) takes with the decode's room for a copy of its bytes,
// and keeps of it, until its call is done, what the copy its write makes needs (write_copy_bytes).
transport::Decoded ServiceDispatcher::decode(transport::Route route, std::span<const uint8_t> bytes) {
    const Method method = method_of(route);
    const MethodInfo& info = method_info(method);
    const auto full = [&] {
        return transport::RpcStatus::make(transport::Code::ResourceExhausted,
                                          request_memory_full_text(info.name, memory_.limit()));
    };
    const bool written_alone = info.kind == CallKind::Unary && info.lane == Lane::Blocking;
    const size_t copies = written_alone ? bytes.size() * kSingleWriteCopies : 0;
    const DecodeBound bound = decode_memory_bound(method, bytes);
    auto hold = memory_.take(bound.bytes + copies);
    if (!hold) return full();
    transport::Decoded decoded = decode_request(method, bytes);
    if (auto* message = std::get_if<std::unique_ptr<transport::DecodedMessage>>(&decoded)) {
        if (bound.measured) (*message)->memory_size = std::max((*message)->memory_size, bound.bytes);
        const size_t kept =
            (*message)->memory_size + (written_alone ? write_copy_bytes(method, **message, bytes.size()) : 0);
        if (kept > hold->bytes() && !hold->grow(kept - hold->bytes())) return full();
        hold->shrink_to(kept);
        (*message)->memory = std::move(*hold);
    }
    return decoded;
}

// Operations that may block on disk run on the blocking lane, a bounded pool: work beyond its
// threads queues. Those that answer from memory take the fixed cheap lane: no thread is started
// for them, and none waits behind the disk. Inline operations answer at once on the calling (io)
// thread: a hop would cost more than they do. A call cancelled while its work waited in a queue
// runs nothing: a client that resets its calls at once costs the server no engine work.
void ServiceDispatcher::run(Lane lane, const transport::CallContext& call, rt::Task task,
                            std::function<void(transport::RpcStatus)> fail) {
    if (lane == Lane::Inline) return rt::run_guarded(task);
    auto cancelled = call.cancelled;
    auto unless_cancelled = [cancelled, task = std::move(task), fail]() mutable {
        if (cancelled && cancelled->load(std::memory_order_acquire))
            return fail(transport::RpcStatus::make(transport::Code::Cancelled, "Cancelled"));
        task();
    };
    if (!runtime_.post(lane == Lane::Blocking ? rt::Lane::Blocking : rt::Lane::Cheap, std::move(unless_cancelled)))
        fail(transport::shutting_down());
}

// A nearest-neighbour search asking for no more hits than the graph's search breadth (32), over
// vectors of a modest size, costs tens of microseconds, less than the hand-over to a worker and
// back: it answers in place. Larger ones take the method's lane, off the io thread.
constexpr uint32_t kInlineSearchHits = 32;
constexpr size_t kInlineSearchDims = 256;

Lane ServiceDispatcher::lane_of(Method method, transport::DecodedMessage& request) {
    if (method == Method::AnnSearch) {
        const auto& search = request_as<api::AnnRequest>(request);
        if (search.k <= kInlineSearchHits && search.query.size() <= kInlineSearchDims) return Lane::Inline;
    }
    return method_info(method).lane;
}

void ServiceDispatcher::call_unary(transport::Route route, std::shared_ptr<transport::CallContext> call,
                                   std::unique_ptr<transport::DecodedMessage> request,
                                   std::function<void(transport::UnaryOutcome)> done) {
    const Method method = method_of(route);
    auto shared_done = std::make_shared<std::function<void(transport::UnaryOutcome)>>(std::move(done));
    auto req = std::shared_ptr<transport::DecodedMessage>(std::move(request));
    run(
        lane_of(method, *req), *call,
        [svc = service_, method, call, req, shared_done] {
            switch (method) {
#define ORVANEL_UNARY_Unary(M, op, Req, Rep) \
    case Method::M:                          \
        return (*shared_done)(encode_outcome(svc->op(*call, std::move(request_as<Req>(*req)))));
#define ORVANEL_UNARY_ServerStreaming(M, op, Req, Rep)
#define ORVANEL_UNARY_ClientStreaming(M, op, Req, Rep)
#define ORVANEL_UNARY_Bidirectional(M, op, Req, Rep)
#define ORVANEL_UNARY(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_UNARY_##Kind(M, op, Req, Rep)
                ORVANEL_SERVICE_METHODS(ORVANEL_UNARY)
#undef ORVANEL_UNARY
                default:
                    ORVANEL_CHECK(false, "unary call of a streaming method");
            }
        },
        [shared_done](transport::RpcStatus status) { (*shared_done)(std::move(status)); });
}

void ServiceDispatcher::call_server_stream(transport::Route route, std::shared_ptr<transport::CallContext> call,
                                           std::unique_ptr<transport::DecodedMessage> request,
                                           std::function<void(transport::StreamOutcome)> done) {
    const Method method = method_of(route);
    auto shared_done = std::make_shared<std::function<void(transport::StreamOutcome)>>(std::move(done));
    auto req = std::shared_ptr<transport::DecodedMessage>(std::move(request));
    run(
        method_info(method).lane, *call,
        [svc = service_, method, call, req, shared_done] {
            switch (method) {
#define ORVANEL_SSTREAM_ServerStreaming(M, op, Req, Rep) \
    case Method::M:                                      \
        return (*shared_done)(svc->op(*call, std::move(request_as<Req>(*req))));
#define ORVANEL_SSTREAM_Unary(M, op, Req, Rep)
#define ORVANEL_SSTREAM_ClientStreaming(M, op, Req, Rep)
#define ORVANEL_SSTREAM_Bidirectional(M, op, Req, Rep)
#define ORVANEL_SSTREAM(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_SSTREAM_##Kind(M, op, Req, Rep)
                ORVANEL_SERVICE_METHODS(ORVANEL_SSTREAM)
#undef ORVANEL_SSTREAM
                default:
                    ORVANEL_CHECK(false, "server-streaming call of another kind of method");
            }
        },
        [shared_done](transport::RpcStatus status) { (*shared_done)(std::move(status)); });
}

// Operations that read a request stream start on the cheap lane: what they do before their
// engine work (admission, decoding, converting and charging each item) touches only memory.
// While they wait for items they are suspended coroutines, resumed on the cheap lane when items
// arrive; they hop to the blocking lane themselves for the engine, and answer from there.
void ServiceDispatcher::call_client_stream(transport::Route route, std::shared_ptr<transport::CallContext> call,
                                           transport::RequestStream requests,
                                           std::function<void(transport::UnaryOutcome)> done) {
    const Method method = method_of(route);
    auto shared_done = std::make_shared<std::function<void(transport::UnaryOutcome)>>(std::move(done));
    requests.resume_on(runtime_.scheduler(rt::Lane::Cheap));
    auto stream = std::make_shared<transport::RequestStream>(std::move(requests));
    auto start = [svc = service_, method, call, stream, shared_done] {
        auto answer = [shared_done](auto outcome) { (*shared_done)(encode_outcome(std::move(outcome))); };
        switch (method) {
#define ORVANEL_CSTREAM_ClientStreaming(M, op, Req, Rep) \
    case Method::M:                                      \
        return rt::spawn(svc->op(*call, TypedRequestStream<Req>(std::move(*stream))), answer, svc, call);
#define ORVANEL_CSTREAM_Unary(M, op, Req, Rep)
#define ORVANEL_CSTREAM_ServerStreaming(M, op, Req, Rep)
#define ORVANEL_CSTREAM_Bidirectional(M, op, Req, Rep)
#define ORVANEL_CSTREAM(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_CSTREAM_##Kind(M, op, Req, Rep)
            ORVANEL_SERVICE_METHODS(ORVANEL_CSTREAM)
#undef ORVANEL_CSTREAM
            default:
                ORVANEL_CHECK(false, "client-streaming call of another kind of method");
        }
    };
    if (!runtime_.post(rt::Lane::Cheap, std::move(start))) (*shared_done)(transport::shutting_down());
}

// The operation answers with its reply stream at once and reads its requests in a coroutine of
// its own (see call_client_stream).
void ServiceDispatcher::call_bidi(transport::Route route, std::shared_ptr<transport::CallContext> call,
                                  transport::RequestStream requests,
                                  std::function<void(transport::StreamOutcome)> done) {
    const Method method = method_of(route);
    auto shared_done = std::make_shared<std::function<void(transport::StreamOutcome)>>(std::move(done));
    requests.resume_on(runtime_.scheduler(rt::Lane::Cheap));
    auto stream = std::make_shared<transport::RequestStream>(std::move(requests));
    auto start = [svc = service_, method, call, stream, shared_done] {
        switch (method) {
#define ORVANEL_BIDI_Bidirectional(M, op, Req, Rep) \
    case Method::M:                                 \
        return (*shared_done)(svc->op(*call, TypedRequestStream<Req>(std::move(*stream))));
#define ORVANEL_BIDI_Unary(M, op, Req, Rep)
#define ORVANEL_BIDI_ServerStreaming(M, op, Req, Rep)
#define ORVANEL_BIDI_ClientStreaming(M, op, Req, Rep)
#define ORVANEL_BIDI(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_BIDI_##Kind(M, op, Req, Rep)
            ORVANEL_SERVICE_METHODS(ORVANEL_BIDI)
#undef ORVANEL_BIDI
            default:
                ORVANEL_CHECK(false, "bidirectional call of another kind of method");
        }
    };
    if (!runtime_.post(rt::Lane::Cheap, std::move(start))) (*shared_done)(transport::shutting_down());
}

}  // namespace orvanel::rpc
