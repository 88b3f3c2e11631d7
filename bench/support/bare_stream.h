// The baseline of the reply-stream benchmarks, a streaming twin of bare_echo.h: a generic
// callback service that answers each request with the same prepared encoded items, written
// one after another on gRPC's callback thread, with no routing, decoding, engine or worker hop.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <vector>

namespace orvanel::bench {

class BareStream : public grpc::CallbackGenericService {
public:
    explicit BareStream(std::vector<grpc::ByteBuffer> items) : items_(std::move(items)) {}

private:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        class R : public grpc::ServerGenericBidiReactor {
        public:
            explicit R(const std::vector<grpc::ByteBuffer>& items) : items_(items) { StartRead(&in_); }
            void OnReadDone(bool ok) override {
                if (!ok) return Finish(grpc::Status::OK);
                next();
            }
            void OnWriteDone(bool ok) override {
                if (!ok) return Finish(grpc::Status::CANCELLED);
                next();
            }
            void OnDone() override { delete this; }

        private:
            void next() {
                if (at_ == items_.size()) return Finish(grpc::Status::OK);
                StartWrite(&items_[at_++]);
            }
            const std::vector<grpc::ByteBuffer>& items_;
            grpc::ByteBuffer in_;
            size_t at_ = 0;
        };
        return new R(items_);
    }

    std::vector<grpc::ByteBuffer> items_;
};

}  // namespace orvanel::bench
