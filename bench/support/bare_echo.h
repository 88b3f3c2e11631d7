// The baseline of the transport benchmarks: a generic callback service that echoes each
// request inline on gRPC's callback thread, with no routing, decoding or worker hop; for
// client streams, after reading the stream to its end.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <memory>

#include "support/server_start.h"

namespace orvanel::bench {

class BareEcho : public grpc::CallbackGenericService {
public:
    // drain: read the request stream to its end and echo its last message (a client-streaming
    // call's floor); otherwise echo the first message at once.
    explicit BareEcho(bool drain = false) : drain_(drain) {}

private:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        class R : public grpc::ServerGenericBidiReactor {
        public:
            explicit R(bool drain) : drain_(drain) { StartRead(&in_); }
            void OnReadDone(bool ok) override {
                if (ok && drain_) {
                    last_ = in_;
                    return StartRead(&in_);
                }
                if (ok) return StartWriteAndFinish(&in_, grpc::WriteOptions(), grpc::Status::OK);
                if (drain_) return StartWriteAndFinish(&last_, grpc::WriteOptions(), grpc::Status::OK);
                Finish(grpc::Status::OK);
            }
            void OnDone() override { delete this; }

        private:
            bool drain_;
            grpc::ByteBuffer in_;
            grpc::ByteBuffer last_;
        };
        return new R(drain_);
    }

    bool drain_;
};

// Serves `service` on a loopback port until the process ends; the port.
inline int serve_for_process(grpc::CallbackGenericService& service) {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&service);
    auto server = b.BuildAndStart();
    if (!server || port == 0) start_failed("gRPC baseline server on 127.0.0.1:0");
    (void)server.release();  // never shut down: benchmarks call it until exit
    return port;
}

// A process-lifetime echo server on a loopback port; its port.
inline int bare_echo_port() {
    static BareEcho service;
    static const int port = serve_for_process(service);
    return port;
}

// The same, draining each request stream before it answers.
inline int bare_drain_port() {
    static BareEcho service(true);
    static const int port = serve_for_process(service);
    return port;
}

}  // namespace orvanel::bench
