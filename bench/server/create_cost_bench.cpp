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
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/create_request.h"
#include "support/running_server.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

struct ProcessCost {
    double cpu_ns = 0;
    double switches = 0;
};

// Sum over the threads of `pid` (one of them gone mid-read is skipped).
ProcessCost process_cost(pid_t pid) {
    ProcessCost c;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream sched(task.path() / "schedstat");
        double run_ns = 0;
        if (sched >> run_ns) c.cpu_ns += run_ns;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                c.switches += std::stod(line.substr(line.find(':') + 1));
    }
    return c;
}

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

// orvanel-server over a data folder of its own, killed when the process ends.
class ChildServer {
public:
    ChildServer() : port_(bench::free_port()) {
        const std::string data = (dir_.path() / "data").string();
        const std::string bind = "127.0.0.1:" + std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("TAVIX_NO_BANNER", "1", 1);
            if (const char* cpus = std::getenv("ORVANEL_BENCH_SERVER_CPUS")) {  // e.g. "0-3"
                execlp("taskset", "taskset", "-c", cpus, ORVANEL_SERVER_BINARY, "--data-dir", data.c_str(), "--bind",
                       bind.c_str(), static_cast<char*>(nullptr));
            }
            execl(ORVANEL_SERVER_BINARY, ORVANEL_SERVER_BINARY, "--data-dir", data.c_str(), "--bind", bind.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        channel_ = testing::make_channel(bind);
        if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) std::abort();
    }
    ~ChildServer() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The server process itself (taskset execs it in place).
    pid_t pid() const { return pid_; }
    const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

private:
    testing::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
    std::shared_ptr<grpc::Channel> channel_;
};

void put_spread(benchmark::State& state, const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
}

void BM_CreateRecordServerCost(benchmark::State& state) {
    constexpr int kCalls = 400;
    ChildServer server;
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
        const ProcessCost before = process_cost(server.pid());
        for (int k = 0; k < kCalls; ++k)
            if (!bench::unary(stub, "/orvanel.v1.Orvanel/CreateRecord", bench::create_request(++i)))
                state.SkipWithError("create");
        const ProcessCost after = process_cost(server.pid());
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
