/*
 * Answers unary gRPC calls over the generic bidirectional reactor interface, where requests and
 * replies pass as raw byte buffers. One reactor reads until the client half-closes, decodes each
 * message, hands the first to the dispatcher and writes back the reply it gets; the other only
 * finishes a call with a given status. Each counts its call in the service when constructed and
 * out again in OnDone, where it deletes itself.
 */
#include "rpc/unary_reactor.h"

#include <mutex>

#include "rpc/grpc_status.h"

namespace orvanel::rpc {

namespace {

class StatusReactor final : public grpc::ServerGenericBidiReactor {
public:
    StatusReactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx, const RpcStatus& status)
        : service_(service) {
        // Counted before Finish, since OnDone, which counts the call out, can follow once Finish
        // is called.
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

class UnaryReactor final : public grpc::ServerGenericBidiReactor {
public:
    UnaryReactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx, Method method,
                 std::shared_ptr<CallContext> call)
        : service_(service), ctx_(ctx), method_(method), call_(std::move(call)) {
        service_.call_started();
        StartRead(&buffer_);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            // Half-close ends the request; a cancelled call is answered and nothing runs.
            if (ctx_->IsCancelled()) return finish(RpcStatus::make(Code::Cancelled, "Cancelled"));
            if (!request_) return finish(missing_request_message());
            return dispatch();
        }
        size_t size = buffer_.Length();
        // Checked on the received buffer's length, so an oversized message is refused before its
        // bytes are copied out.
        if (size > kDecodeSizeLimit) return finish(decoded_too_large(size));
        std::vector<uint8_t> bytes = buffer_bytes(buffer_);
        buffer_.Clear();
        Decoded decoded = service_.dispatcher().decode(method_, bytes);
        // Holds for later messages too: a second one that fails to decode fails the call, though
        // the first was good.
        if (auto* status = std::get_if<RpcStatus>(&decoded)) return finish(*status);
        // Later messages are decoded in full and then discarded.
        if (!request_) request_ = std::move(std::get<std::unique_ptr<DecodedMessage>>(decoded));
        StartRead(&buffer_);
    }

    // Nothing to do here: a read still pending fails and OnReadDone answers; once dispatched, the
    // operation's outcome finishes the call.
    void OnCancel() override {}

    void OnWriteDone(bool) override {}

    void OnDone() override {
        service_.call_ended();
        delete this;
    }

private:
    void dispatch() {
        // Capturing a bare `this` relies on OnDone not coming before the call is finished, so the
        // callback must run exactly once.
        service_.dispatcher().call_unary(method_, call_, std::move(request_), [this](UnaryOutcome outcome) {
            if (auto* status = std::get_if<RpcStatus>(&outcome)) return finish(*status);
            auto& reply = std::get<UnaryReply>(outcome);
            add_reply_metadata(*ctx_, reply.metadata);
            // Kept in a member because the buffer must outlive this callback, until the write is
            // done.
            reply_ = bytes_buffer(reply.message);
            StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
        });
    }

    void finish(const RpcStatus& status) { Finish(finish_status(*ctx_, status)); }

    GrpcService& service_;
    grpc::GenericCallbackServerContext* ctx_;
    Method method_;
    std::shared_ptr<CallContext> call_;
    grpc::ByteBuffer buffer_;
    grpc::ByteBuffer reply_;
    std::unique_ptr<DecodedMessage> request_;
};

}  // namespace

grpc::ServerGenericBidiReactor* make_unary_reactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx,
                                                   Method method, std::shared_ptr<CallContext> call) {
    return new UnaryReactor(service, ctx, method, std::move(call));
}

grpc::ServerGenericBidiReactor* make_status_reactor(GrpcService& service, grpc::GenericCallbackServerContext* ctx,
                                                    RpcStatus status) {
    return new StatusReactor(service, ctx, status);
}

}  // namespace orvanel::rpc
