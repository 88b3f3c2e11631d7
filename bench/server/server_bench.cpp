// The assembled server (serve path, handler, engine) over loopback: CreateRecord with 8
// concurrent clients against bare WAL commits in the same run, RecordEpisode from 8 clients
// against one, Ping latency (with the stock request layers, and with every layer on) against a
// bare generic echo, and, without a data folder, CreateRecord against Ping at 8 clients.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "api/episode.h"
#include "api/record.h"
#include "layers/token_store.h"
#include "support/bare_echo.h"
#include "support/create_request.h"
#include "support/raw_grpc_client.h"
#include "support/running_server.h"
#include "wal/wal.h"
#include "wire/codec.h"

namespace {

using namespace orvanel;

using bench::in_memory_server;
using bench::running_server;
using bench::RunningServer;
using bench::unary;

using bench::create_request;

// Each benchmark thread is one client with its own connection.
void create_records(benchmark::State& state, RunningServer& server) {
    auto channel = server.channel();
    grpc::GenericStub stub(channel);
    uint64_t i = static_cast<uint64_t>(state.thread_index()) << 32;
    for (auto _ : state)
        if (!unary(stub, "/orvanel.v1.Orvanel/CreateRecord", create_request(++i))) state.SkipWithError("create");
    state.SetItemsProcessed(state.iterations());
}

void BM_CreateRecordEndToEnd(benchmark::State& state) {
    create_records(state, running_server());
}
BENCHMARK(BM_CreateRecordEndToEnd)->Threads(8)->Threads(64)->UseRealTime();

// RecordEpisode from one client and from eight: the journal's appends share syncs.
void BM_RecordEpisodeEndToEnd(benchmark::State& state) {
    grpc::GenericStub stub(running_server().channel());
    api::RecordEpisodeRequest r;
    r.actor = "agent-" + std::to_string(state.thread_index());
    r.intent = 1;
    uint64_t i = static_cast<uint64_t>(state.thread_index()) << 32;
    for (auto _ : state) {
        r.subject_rids = {++i};
        if (!unary(stub, "/orvanel.v1.Orvanel/RecordEpisode", wire::encode(r))) state.SkipWithError("record");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEpisodeEndToEnd)->Threads(1)->Threads(8)->UseRealTime();

// The shared disk's sync time drifts by whole milliseconds: rounds of `clients` concurrent
// clients creating through the server alternate with rounds of single-writer commits of the
// same bytes into a log beside the database; the rates are compared over the same stretch.
void create_vs_bare_commit(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    constexpr int kCreatesPerClient = 20, kBareCommits = 40;
    auto& server = running_server();
    static testing::TempDir dir;
    static auto wal = wal::Wal::open(dir.path()).value();
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (int c = 0; c < clients; ++c) channels.push_back(server.channel());
    std::vector<uint8_t> body(100, 7);
    double served_s = 0, bare_s = 0;
    uint64_t subject = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                grpc::GenericStub stub(channels[c]);
                for (int k = 0; k < kCreatesPerClient; ++k)
                    if (!unary(stub, "/orvanel.v1.Orvanel/CreateRecord", create_request(uint64_t(c) << 32 | k)))
                        std::abort();
            });
        for (auto& t : threads) t.join();
        auto t1 = Clock::now();
        for (int k = 0; k < kBareCommits; ++k) {
            wal::WalTransaction tx(++subject, wal::kOpCreate, "engine");
            if (!tx.stage_delta(subject, 0, 100, body) || !wal->commit(std::move(tx))) std::abort();
        }
        auto t2 = Clock::now();
        served_s += std::chrono::duration<double>(t1 - t0).count();
        bare_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["served_creates_per_s"] = n * clients * kCreatesPerClient / served_s;
    state.counters["bare_commits_per_s"] = n * kBareCommits / bare_s;
    state.counters["ratio"] = (clients * kCreatesPerClient / served_s) / (kBareCommits / bare_s);
}
void BM_CreateRecordVsBareCommit(benchmark::State& state) {
    create_vs_bare_commit(state);
}
BENCHMARK(BM_CreateRecordVsBareCommit)->Arg(8)->Arg(64)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Without a data folder a create costs about what the cheapest call does: its rate against
// Ping's, both at 8 clients.
void BM_CreateRecordInMemory(benchmark::State& state) {
    create_records(state, in_memory_server());
}
void BM_PingInMemory(benchmark::State& state) {
    auto channel = in_memory_server().channel();
    grpc::GenericStub stub(channel);
    const std::vector<uint8_t> ping{0x10, 0x01};  // client_protocol_major 1
    for (auto _ : state)
        if (!unary(stub, "/orvanel.v1.Orvanel/Ping", ping)) state.SkipWithError("ping");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingInMemory)->Threads(8)->UseRealTime();
BENCHMARK(BM_CreateRecordInMemory)->Threads(8)->UseRealTime();

// The same record bytes committed straight to one log shared by the threads, one sync per
// commit: the floor under every durable create.
void BM_BareWalCommit(benchmark::State& state) {
    static testing::TempDir dir;
    static auto wal = wal::Wal::open(dir.path()).value();
    static std::atomic<uint64_t> subject{0};
    std::vector<uint8_t> body(100, 7);
    for (auto _ : state) {
        uint64_t s = ++subject;
        wal::WalTransaction tx(s, wal::kOpCreate, "engine");
        if (!tx.stage_delta(s, 0, 100, body) || !wal->commit(std::move(tx))) state.SkipWithError("commit");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWalCommit)->Threads(1)->Threads(8)->UseRealTime();

// Sequential calls from one client; p50 and p99 in microseconds.
void ping_latency(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel,
                  const std::string& authorization = "") {
    grpc::GenericStub stub(channel);
    std::vector<uint8_t> ping{0x10, 0x01};  // client_protocol_major 1
    std::vector<double> micros;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!unary(stub, "/orvanel.v1.Orvanel/Ping", ping, nullptr, authorization)) state.SkipWithError("ping");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Every request layer on, loaded as start-up loads them: a file of 10,000 tokens (the call
// presents one), a policy, a limiter that never refuses and an audit file.
RunningServer& all_layers_server() {
    static testing::TempDir files;
    static auto* s = [] {
        {
            std::ofstream tokens(files / "tokens.toml");
            for (int i = 0; i < 10'000; ++i) {
                layers::TokenDigest d = layers::token_digest("bench-token-" + std::to_string(i));
                tokens << "[[token]]\nhash = \"" << std::string(d.begin(), d.end()) << "\"\nprincipal = \"svc-" << i
                       << "\"\nroles = [\"writer\"]\n";
            }
            std::ofstream(files / "policy.toml")
                << "[[rule]]\nprincipal = \"*\"\ndatabase = \"*\"\nactions = [\"read\"]\n";
        }
        server::Args args;
        args.auth_token_store = (files / "tokens.toml").string();
        args.policy = (files / "policy.toml").string();
        args.rate_limit_rps = args.rate_limit_burst = 4'000'000'000u;
        args.audit = true;
        return new RunningServer(false, args);
    }();
    return *s;
}

// The stock server's layers: an empty token store, an audit log without a file.
void BM_PingThroughServer(benchmark::State& state) {
    ping_latency(state, running_server().channel());
}
void BM_PingAllLayers(benchmark::State& state) {
    ping_latency(state, all_layers_server().channel(), "Bearer bench-token-4242");
}
void BM_PingBareEcho(benchmark::State& state) {
    ping_latency(state, testing::make_channel("127.0.0.1:" + std::to_string(bench::bare_echo_port())));
}
BENCHMARK(BM_PingThroughServer)->UseRealTime();
BENCHMARK(BM_PingAllLayers)->UseRealTime();
BENCHMARK(BM_PingBareEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
