// The baseline of the transport benchmarks: a generic callback service that echoes each
// request inline on gRPC's callback thread, with no routing, decoding or worker hop.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <memory>

namespace orvanel::bench {

class BareEcho : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        class R : public grpc::ServerGenericBidiReactor {
        public:
            R() { StartRead(&in_); }
            void OnReadDone(bool ok) override {
                if (ok) return StartWriteAndFinish(&in_, grpc::WriteOptions(), grpc::Status::OK);
                Finish(grpc::Status::OK);
            }
            void OnDone() override { delete this; }

        private:
            grpc::ByteBuffer in_;
        };
        return new R;
    }
};

// Serves `service` on a loopback port until the process ends; the port.
inline int serve_for_process(grpc::CallbackGenericService& service) {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&service);
    (void)b.BuildAndStart().release();  // never shut down: benchmarks call it until exit
    return port;
}

// A process-lifetime echo server on a loopback port; its port.
inline int bare_echo_port() {
    static BareEcho service;
    static const int port = serve_for_process(service);
    return port;
}

}  // namespace orvanel::bench
