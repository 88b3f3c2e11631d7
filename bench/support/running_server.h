// The assembled server over loopback for end-to-end benchmarks: serve_grpc over a file-backed
// engine on a fresh data folder, or over the in-memory engine, as the process runs it, until the
// process ends. The engine stays reachable so that a benchmark can fill the database in-process
// and compare the served call with the engine call on the same data.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/file/real_engine.h"
#include "engine/memory/mock_engine.h"
#include "server/layers_setup.h"
#include "server/serve.h"
#include "support/raw_grpc_client.h"
#include "support/server_start.h"
#include "support/temp_dir.h"

namespace orvanel::bench {

class RunningServer {
public:
    // The request layers come from `layer_args` as start-up loads them: by default the stock
    // server's (an empty token store, an audit log without a file, no limit, no policy).
    // `attached`: the optional components the served Handler gets (none by default).
    explicit RunningServer(bool in_memory, server::Args layer_args = {}, handler::Dependencies attached = {})
        : runtime_(started(rt::Runtime::build(), "runtime")) {
        if (!in_memory) layer_args.data_dir = (dir_.path() / "data").string();
        auto layers = started(server::load_server_layers(layer_args, runtime_), "request layers");
        if (in_memory) {
            engine_ = std::make_shared<engine::MockEngine>();
        } else {
            engine::EngineOptions options;
            options.data_dir = dir_.path() / "data";
            engine_ = started(engine::open_database_registry(options, {nullptr, &runtime_}), "file-backed engine");
        }
        std::string lost;
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            port_ = free_port();
            server::SocketAddress bind{"127.0.0.1", static_cast<uint16_t>(port_), false};
            // serve_grpc returns at once when it cannot bind, and only at the stop otherwise.
            std::promise<Status> ended;
            auto result = ended.get_future();
            thread_ = std::thread([this, bind, layers, attached, ended = std::move(ended)] mutable {
                ended.set_value(server::serve_grpc(engine_, bind, runtime_, stop_, layers, attached));
            });
            auto gave_up = [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
            if (wait_listening(::getpid(), port_, gave_up)) {
                channel();  // waits until it answers
                return;
            }
            if (!gave_up()) start_failed("serve_grpc on port " + std::to_string(port_) + " never listened");
            thread_.join();
            const Status status = result.get();
            lost = status ? "ended at once" : status.error().display();
        }
        start_failed("serve_grpc lost " + std::to_string(kStartAttempts) + " ports in a row; last: " + lost);
    }
    std::shared_ptr<grpc::Channel> channel() {
        auto c = testing::make_channel("127.0.0.1:" + std::to_string(port_));
        if (!c->WaitForConnected(std::chrono::system_clock::now() + kStartPatience))
            start_failed("the server on port " + std::to_string(port_) + " does not answer");
        return c;
    }
    engine::Engine& engine() { return *engine_; }

private:
    testing::TempDir dir_;
    rt::Runtime runtime_;
    int port_ = 0;
    std::shared_ptr<engine::Engine> engine_;
    std::promise<void> stop_promise_;
    std::shared_future<void> stop_ = stop_promise_.get_future().share();
    std::thread thread_;
};

// One of each per process: they live until the process ends.
inline RunningServer& running_server() {
    static auto* s = new RunningServer(false);
    return *s;
}
inline RunningServer& in_memory_server() {
    static auto* s = new RunningServer(true);
    return *s;
}

// One unary call, waited for; the reply bytes land in `reply` when given.
inline bool unary(grpc::GenericStub& stub, const std::string& path, const std::vector<uint8_t>& body,
                  grpc::ByteBuffer* reply = nullptr, const std::string& authorization = "") {
    grpc::ClientContext ctx;
    if (!authorization.empty()) ctx.AddMetadata("authorization", authorization);
    grpc::Slice slice(body.data(), body.size());
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<bool> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, reply ? reply : &out,
                   [&](grpc::Status s) { done.set_value(s.ok()); });
    return done.get_future().get();
}

}  // namespace orvanel::bench
