// The assembled server (serve path, handler, engine) on a loopback port of its own, over a
// fresh data folder or in memory, as the process runs it; and one waited-for unary call.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/file/real_engine.h"
#include "engine/memory/mock_engine.h"
#include "server/serve.h"
#include "support/raw_grpc_client.h"
#include "support/temp_dir.h"

namespace orvanel::bench {

inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Serves until the process ends (benchmarks keep it in a leaked static).
class RunningServer {
public:
    explicit RunningServer(bool in_memory) : runtime_(rt::Runtime::build().value()), port_(free_port()) {
        std::shared_ptr<engine::Engine> engine;
        if (in_memory) {
            engine = std::make_shared<engine::MockEngine>();
        } else {
            engine::EngineOptions options;
            options.data_dir = dir_.path() / "data";
            engine = engine::open_database_registry(options, {nullptr, &runtime_}).value();
        }
        server::SocketAddress bind{"127.0.0.1", static_cast<uint16_t>(port_), false};
        thread_ = std::thread([this, engine, bind] {
            if (!server::serve_grpc(engine, bind, runtime_, stop_.get_future().share())) std::abort();
        });
        channel();  // waits until it answers
    }
    std::shared_ptr<grpc::Channel> channel() {
        auto c = testing::make_channel("127.0.0.1:" + std::to_string(port_));
        c->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
        return c;
    }

private:
    testing::TempDir dir_;
    rt::Runtime runtime_;
    int port_;
    std::promise<void> stop_;
    std::thread thread_;
};

// One unary call, waited for.
inline bool unary(grpc::GenericStub& stub, const std::string& path, const std::vector<uint8_t>& body) {
    grpc::ClientContext ctx;
    grpc::Slice slice(body.data(), body.size());
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<bool> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [&](grpc::Status s) { done.set_value(s.ok()); });
    return done.get_future().get();
}

}  // namespace orvanel::bench
