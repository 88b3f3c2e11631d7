#include "rpc/call_reactor.h"

#include <deque>
#include <mutex>

#include "rpc/grpc_status.h"

namespace orvanel::rpc {

namespace {

// Request items decoded ahead of the handler: bounded in number and in bytes, so a slow handler
// holds the client back through flow control, yet deep enough that a fast client's small items
// keep flowing while the handler's thread wakes up and takes what has queued.
constexpr size_t kRequestQueue = 256;
constexpr size_t kRequestQueueBytes = 1 << 20;

class StatusReactor final : public grpc::ServerGenericBidiReactor {
public:
    StatusReactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx, const RpcStatus& status)
        : service_(service) {
        service_.call_started();
        Finish(finish_status(*ctx, status));
    }
    void OnDone() override {
        service_.call_ended();
        delete this;
    }

private:
    GrpcService& service_;
};

class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
    CallReactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx, Method method,
                std::shared_ptr<CallContext> call)
        : service_(service), ctx_(ctx), method_(method), kind_(method_info(method).kind), call_(std::move(call)),
          guard_(std::make_shared<Guard>()) {
        guard_->self = this;
        service_.call_started();
        std::lock_guard lock(guard_->mu);
        if (kind_ == CallKind::ClientStreaming || kind_ == CallKind::Bidirectional) start_request_stream();
        if (!finished_) start_read();
    }

    void OnReadDone(bool ok) override {
        std::lock_guard lock(guard_->mu);
        reading_ = false;
        if (finished_) return;
        if (!ok) return read_ended();
        size_t size = buffer_.Length();
        if (size > kDecodeSizeLimit) return request_failed(decoded_too_large(size));
        std::vector<uint8_t> bytes = buffer_bytes(buffer_);
        buffer_.Clear();
        Decoded decoded = service_.dispatcher().decode(method_, bytes);
        if (auto* status = std::get_if<RpcStatus>(&decoded)) return request_failed(std::move(*status));
        auto message = std::move(std::get<std::unique_ptr<DecodedMessage>>(decoded));
        if (request_tx_) return deliver(std::move(message), true, size);
        // Single-request kinds: later messages are decoded in full and then discarded.
        if (!first_) first_ = std::move(message);
        start_read();
    }

    void OnWriteDone(bool ok) override {
        std::lock_guard lock(guard_->mu);
        writing_ = false;
        if (finished_) return;
        if (!ok) {
            replies_.reset();  // the client is gone: close the channel so the producer stops
            return finish(RpcStatus::make(Code::Cancelled, "Cancelled"));
        }
        pump_replies();
    }

    // The caller cancelled, its deadline passed or the server is shutting down. A request
    // stream's handler learns it at its next read. A running operation is waited for, so
    // that the server's shutdown drains engine work; a reply stream is not (its producer
    // stops at its next send). A write in flight completes with !ok and finishes there.
    void OnCancel() override {
        std::lock_guard lock(guard_->mu);
        if (finished_) return;
        cancelled_call_ = true;
        abandon_request_stream();
        if (!running_ && !writing_) finish(RpcStatus::make(Code::Cancelled, "Cancelled"));
    }

    void OnDone() override {
        {
            std::lock_guard lock(guard_->mu);
            guard_->self = nullptr;
        }
        service_.call_ended();
        delete this;
    }

private:
    // Callbacks from channels and worker threads reach the reactor through this guard, which
    // outlives it: after OnDone they find no reactor and do nothing.
    struct Guard {
        std::recursive_mutex mu;
        CallReactor* self = nullptr;
    };
    template <typename F>
    static auto guarded(std::shared_ptr<Guard> guard, F f) {
        return [guard = std::move(guard), f = std::move(f)](auto&&... args) mutable {
            std::lock_guard lock(guard->mu);
            if (guard->self) f(*guard->self, std::forward<decltype(args)>(args)...);
        };
    }

    void start_read() {
        reading_ = true;
        StartRead(&buffer_);
    }

    // --- request side ---

    void start_request_stream() {
        auto [tx, rx] = rt::bounded_channel<RequestItem>(kRequestQueue);
        request_tx_ = std::move(tx);
        cancelled_ = std::make_shared<std::atomic<bool>>(false);
        auto requests = RequestStream(std::move(rx), cancelled_);
        auto& d = service_.dispatcher();
        running_ = true;
        if (kind_ == CallKind::ClientStreaming) {
            d.call_client_stream(method_, call_, std::move(requests),
                                 guarded(guard_, [](CallReactor& r, UnaryOutcome o) { r.unary_done(std::move(o)); }));
        } else {
            d.call_bidi(method_, call_, std::move(requests),
                        guarded(guard_, [](CallReactor& r, StreamOutcome o) { r.stream_started(std::move(o)); }));
        }
    }

    void read_ended() {
        if (request_tx_) {
            // Cancellation is told apart from a clean half-close, so nothing read gets acted on.
            if (ctx_->IsCancelled()) return abandon_request_stream();
            return deliver(StreamEnd{}, false);
        }
        if (ctx_->IsCancelled()) return finish(RpcStatus::make(Code::Cancelled, "Cancelled"));
        if (!first_) return finish(missing_request_message());
        auto request = std::move(first_);
        auto& d = service_.dispatcher();
        running_ = true;
        if (kind_ == CallKind::Unary) {
            d.call_unary(method_, call_, std::move(request),
                         guarded(guard_, [](CallReactor& r, UnaryOutcome o) { r.unary_done(std::move(o)); }));
        } else {
            d.call_server_stream(method_, call_, std::move(request),
                                 guarded(guard_, [](CallReactor& r, StreamOutcome o) { r.stream_started(std::move(o)); }));
        }
    }

    void request_failed(RpcStatus status) {
        // A streaming handler meets the failure as its next item; the others answer with it.
        if (request_tx_) return deliver(std::move(status), false);
        finish(status);
    }

    // Hands one item to the handler; reads the next only once it has been queued and the
    // queue's bytes are within bounds.
    void deliver(RequestItem item, bool keep_reading = true, size_t bytes = 0) {
        if (!request_tx_) return;
        pending_ = std::move(item);
        pending_bytes_ = bytes;
        keep_reading_ = keep_reading;
        flush_pending();
    }

    void flush_pending() {
        if (!pending_ || !request_tx_) return;
        switch (request_tx_->try_send(std::move(*pending_))) {
            case rt::SendStatus::Sent:
                pending_.reset();
                queued_sizes_.push_back(pending_bytes_);
                queued_bytes_ += pending_bytes_;
                if (keep_reading_) {
                    read_when_room();
                } else {
                    request_tx_.reset();
                }
                return;
            case rt::SendStatus::Full:
                request_tx_->on_space(guarded(guard_, [](CallReactor& r) {
                    if (!r.finished_) r.flush_pending();
                }));
                return;
            case rt::SendStatus::Closed:  // the handler stopped reading
                pending_.reset();
                request_tx_.reset();
                return;
        }
    }

    // Items the handler has taken no longer count against the byte bound.
    void settle_queued_bytes() {
        const size_t still_queued = request_tx_->queued();
        while (queued_sizes_.size() > still_queued) {
            queued_bytes_ -= queued_sizes_.front();
            queued_sizes_.pop_front();
        }
    }

    void read_when_room() {
        if (!request_tx_) return;
        settle_queued_bytes();
        if (queued_bytes_ < kRequestQueueBytes) return start_read();
        request_tx_->on_taken(guarded(guard_, [](CallReactor& r) {
            if (!r.finished_) r.read_when_room();
        }));
    }

    // --- reply side ---

    void unary_done(UnaryOutcome outcome) {
        running_ = false;
        if (finished_) return;
        if (cancelled_call_) return finish(RpcStatus::make(Code::Cancelled, "Cancelled"));
        request_tx_.reset();
        if (auto* status = std::get_if<RpcStatus>(&outcome)) return finish(*status);
        auto& reply = std::get<UnaryReply>(outcome);
        add_reply_metadata(*ctx_, reply.metadata);
        out_ = bytes_buffer(reply.message);
        finished_ = true;
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }

    void stream_started(StreamOutcome outcome) {
        running_ = false;
        if (finished_) return;
        // Dropping the reply stream unread stops its producer.
        if (cancelled_call_) return finish(RpcStatus::make(Code::Cancelled, "Cancelled"));
        if (auto* status = std::get_if<RpcStatus>(&outcome)) {
            request_tx_.reset();
            return finish(*status);
        }
        auto& stream = std::get<ReplyStream>(outcome);
        add_reply_metadata(*ctx_, stream.metadata);
        replies_ = std::move(stream.items);
        StartSendInitialMetadata();
        pump_replies();
    }

    void pump_replies() {
        if (finished_ || writing_ || !replies_) return;
        auto r = replies_->try_recv();
        switch (r.status) {
            case rt::RecvStatus::Item:
                if (auto* status = std::get_if<RpcStatus>(&*r.item)) return finish(*status);
                if (auto* shared = std::get_if<SharedBytes>(&*r.item)) {
                    out_ = bytes_buffer(std::move(shared->owner), shared->bytes);
                } else {
                    out_ = bytes_buffer(std::get<std::vector<uint8_t>>(*r.item));
                }
                writing_ = true;
                // More replies already waiting: let gRPC coalesce them into fewer frames.
                StartWrite(&out_, replies_->size() > 0 ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
                return;
            case rt::RecvStatus::Empty:
            case rt::RecvStatus::Lagged:
                replies_->on_ready(guarded(guard_, [](CallReactor& self) { self.pump_replies(); }));
                return;
            case rt::RecvStatus::Closed: return finish(RpcStatus{});
        }
    }

    // The handler still reading the request stream must not take its end for a clean one.
    void abandon_request_stream() {
        if (cancelled_) cancelled_->store(true, std::memory_order_release);
        pending_.reset();
        request_tx_.reset();  // wakes a handler waiting for the next item
    }

    void finish(const RpcStatus& status) {
        if (finished_) return;
        finished_ = true;
        replies_.reset();
        if (request_tx_) abandon_request_stream();
        Finish(finish_status(*ctx_, status));
    }

    GrpcService& service_;
    grpc::GenericCallbackServerContext* ctx_;
    Method method_;
    CallKind kind_;
    std::shared_ptr<CallContext> call_;
    std::shared_ptr<Guard> guard_;

    bool finished_ = false;
    bool running_ = false;  // the operation has been called and has not answered yet
    bool cancelled_call_ = false;
    bool reading_ = false;
    bool writing_ = false;
    grpc::ByteBuffer buffer_;
    grpc::ByteBuffer out_;
    std::unique_ptr<DecodedMessage> first_;
    std::optional<rt::Sender<RequestItem>> request_tx_;
    CancelFlag cancelled_;
    std::optional<RequestItem> pending_;
    size_t pending_bytes_ = 0;
    bool keep_reading_ = true;
    // Message sizes of the items in the queue, oldest first, and their sum.
    std::deque<size_t> queued_sizes_;
    size_t queued_bytes_ = 0;
    std::optional<rt::Receiver<ReplyItem>> replies_;
};

}  // namespace

grpc::ServerGenericBidiReactor* make_call_reactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx,
                                                  Method method, std::shared_ptr<CallContext> call) {
    return new CallReactor(service, ctx, method, std::move(call));
}

grpc::ServerGenericBidiReactor* make_status_reactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx,
                                                    RpcStatus status) {
    return new StatusReactor(service, ctx, status);
}

}  // namespace orvanel::rpc
