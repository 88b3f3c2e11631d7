// CreateRecord's cost on the server process against the engine's own create. A child
// orvanel-server over a fresh data folder serves rounds of CreateRecord calls from one client in
// sequence; over each round, the server's CPU (summed over its threads' schedstat run time, ns
// exact) and context switches (voluntary and nonvoluntary, summed over its threads' status:
// the process's own status file counts its main thread only), per call; beside them the
// switches of the thread running the engine's own create. Alternated with rounds of
// the engine's create called in-process on a data folder of its own, whose CPU is this
// process's (getrusage) over the round.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/child_server.h"
#include "support/create_request.h"

namespace {

using namespace orvanel;
using bench::put_spread;

// Voluntary and nonvoluntary switches of the calling thread: the engine's create runs on it
// (an fsync that sleeps counts here too, so this is the floor a served create cannot go below).
double thread_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_nvcsw + u.ru_nivcsw);
}

double self_cpu_ns() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
}

void BM_CreateRecordServerCost(benchmark::State& state) {
    constexpr int kCalls = 400;
    bench::ChildServer server(ORVANEL_SERVER_BINARY);
    grpc::GenericStub stub(server.channel());
    rt::Runtime runtime = rt::Runtime::build().value();
    testing::TempDir engine_dir;
    engine::EngineOptions options;
    options.data_dir = engine_dir.path() / "data";
    auto engine = engine::open_database_registry(options, {nullptr, &runtime}).value();
    uint64_t i = 0;
    for (int k = 0; k < 20; ++k)  // warm both: connection, first segment, first page
        if (!bench::unary(stub, "/orvanel.v1.Orvanel/CreateRecord", bench::create_request(++i))) std::abort();
    std::vector<double> served_cpu_us, switches, engine_cpu_us, ratio, engine_switches;
    for (auto _ : state) {
        const bench::ProcessCost before = bench::process_cost(server.pid());
        for (int k = 0; k < kCalls; ++k)
            if (!bench::unary(stub, "/orvanel.v1.Orvanel/CreateRecord", bench::create_request(++i)))
                state.SkipWithError("create");
        const bench::ProcessCost after = bench::process_cost(server.pid());
        const double e0 = self_cpu_ns();
        const double s0 = thread_switches();
        for (int k = 0; k < kCalls; ++k) {
            engine::CreateRecordInput input;
            input.header.kind = RecordKind::Node;
            input.header.valid_at = static_cast<int64_t>(++i);
            input.body.assign(100, 7);
            if (!engine->create_record_with_properties(std::move(input))) state.SkipWithError("engine create");
        }
        const double e1 = self_cpu_ns();
        engine_switches.push_back((thread_switches() - s0) / kCalls);
        served_cpu_us.push_back((after.cpu_ns - before.cpu_ns) / kCalls / 1e3);
        switches.push_back((after.switches - before.switches) / kCalls);
        engine_cpu_us.push_back((e1 - e0) / kCalls / 1e3);
        ratio.push_back(served_cpu_us.back() / engine_cpu_us.back());
    }
    put_spread(state, "server_cpu_us", served_cpu_us);
    put_spread(state, "engine_cpu_us", engine_cpu_us);
    put_spread(state, "cpu_ratio", ratio);
    put_spread(state, "switches_per_call", switches);
    put_spread(state, "engine_switches_per_call", engine_switches);
}
BENCHMARK(BM_CreateRecordServerCost)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
