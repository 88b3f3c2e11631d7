// QueryEpisodes: a first page of 10,000 rows over 200,000 episodes of the in-memory engine,
// read end to end through the server, against, in the same run, its two parts on their own:
// the engine's query of that page in process, and a bare server streaming the page's encoded
// items (no routing, decoding, engine or worker hop).
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "api/episode.h"
#include "engine/memory/mock_engine.h"
#include "handler/handler.h"
#include "rpc/service_dispatcher.h"
#include "rt/runtime.h"
#include "support/bare_echo.h"
#include "support/bare_stream.h"
#include "support/raw_grpc_client.h"
#include "support/server_start.h"
#include "transport/h2_server.h"
#include "wire/codec.h"

namespace orvanel {
namespace {

// Times one page of episodes read in three ways from a single set-up. setup() fills the engine,
// starts the full server over it and gives a bare server the same page already encoded. read_page
// drives both servers with the same client and request, so only channel and path differ, while the
// engine benchmark calls the query directly. All three report rows per second and can be compared
// as they stand.
constexpr int kEpisodes = 200'000;
constexpr uint32_t kPage = 10'000;

std::shared_ptr<grpc::Channel> channel_to(int port) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    // With a subchannel pool of its own, a channel doesn't share connections with other channels
    // in this process. The port argument below means nothing to gRPC and merely makes the
    // arguments differ between servers.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("orvanel.bench.port", port);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

struct Setup {
    std::unique_ptr<rt::Runtime> runtime;
    std::shared_ptr<engine::MockEngine> engine = std::make_shared<engine::MockEngine>();
    std::unique_ptr<transport::H2Server> server;
    std::shared_ptr<grpc::Channel> served, bare;
    std::unique_ptr<bench::BareStream> bare_service;
    std::vector<uint8_t> request;
};

Setup& setup() {
    // Never deleted, so the servers, their runtime and the engine last until the process ends and
    // no destruction order has to be kept. The benchmarks first call this before their timed
    // loops.
    static Setup* s = [] {
        auto* out = new Setup;
        api::QueryEpisodesRequest request;
        request.limit = kPage;
        out->request = wire::encode(request);
        out->runtime = std::make_unique<rt::Runtime>(rt::Runtime::build().value());
        const char* actors[] = {"planner", "coder", "reviewer", "tester"};
        // Spreads the fields by remainder: episode 10 gets actor "reviewer", intent 2 and subject
        // 10. Each of the 5,000 subjects occurs in 40 episodes. The timed query sets only a limit,
        // so these values shape the rows and filter none.
        for (int i = 0; i < kEpisodes; ++i) {
            engine::EpisodeInput in;
            in.actor = actors[i % 4];
            in.intent = static_cast<uint8_t>(1 + i % 9);
            in.subject_rids = {Rid(uint64_t(i % 5000))};
            if (!out->engine->record_episode(std::move(in))) std::abort();
        }
        auto server =
            bench::started(transport::H2Server::start(
                               {"127.0.0.1:0"},
                               std::make_shared<rpc::ServiceDispatcher>(
                                   std::make_shared<handler::Handler>(handler::Dependencies{.engine = out->engine}),
                                   *out->runtime, nullptr),
                               out->runtime->io_contexts()),
                           "our server on 127.0.0.1:0");
        out->server = std::move(server);
        out->served = channel_to(out->server->port());

        // The same page, encoded as the server sends it.
        episode::EpisodeQuery query;
        query.limit = kPage;
        // Queried after the last episode is recorded, so the bare server holds the page that the
        // engine goes on to return.
        auto page = out->engine->query_episodes(query).value();
        std::vector<grpc::ByteBuffer> items;
        for (auto& row : page.rows) {
            auto bytes = wire::encode(api::episode_to_proto(std::move(row)));
            // This Slice constructor copies the bytes, so the vector may go at the end of the
            // iteration.
            grpc::Slice slice(bytes.data(), bytes.size());
            items.emplace_back(&slice, 1);
        }
        out->bare_service = std::make_unique<bench::BareStream>(std::move(items));
        out->bare = channel_to(bench::serve_for_process(*out->bare_service));
        return out;
    }();
    return *s;
}

void read_page(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
    for (auto _ : state) {
        auto r = testing::raw_call(channel, path, {setup().request});
        // Only status 0 with exactly kPage messages counts. A short or failed reply would look
        // fast, so it turns the run into an error.
        if (r.code != 0 || r.messages.size() != kPage) state.SkipWithError("short page");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPage);
}

void BM_QueryEpisodes_Server(benchmark::State& state) {
    read_page(state, setup().served, "/orvanel.v1.Orvanel/QueryEpisodes");
}
void BM_QueryEpisodes_BareStream(benchmark::State& state) {
    read_page(state, setup().bare, "/bare/Stream");
}
void BM_QueryEpisodes_EngineQuery(benchmark::State& state) {
    auto& engine = *setup().engine;
    for (auto _ : state) {
        // Made anew in each iteration because the call below moves from it.
        episode::EpisodeQuery query;
        query.limit = kPage;
        auto page = engine.query_episodes(std::move(query));
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPage);
}
// Wall time is used because server work runs on other threads, which the CPU time of the benchmark
// thread would leave out.
BENCHMARK(BM_QueryEpisodes_EngineQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryEpisodes_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryEpisodes_Server)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel
BENCHMARK_MAIN();
