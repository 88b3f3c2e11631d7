// Where one CreateRecord's time goes on the server path, one client, calls in sequence. In the
// same run on the same database: Ping (the transport floor, cheap lane), a CreateRecord refused
// by its conversion (transport, blocking-lane hop, decode and handler, no engine), the served
// CreateRecord, the engine's create called in-process, and the engine's steps timed one by one
// (stored body, page write and log commit, index steps, the steps after the hold).
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "api/record.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/real_engine.h"
#include "support/create_request.h"
#include "support/running_server.h"
#include "wal/wal.h"
#include "wire/codec.h"
#include "wire/property_blob.h"

namespace {

using namespace orvanel;
using Clock = std::chrono::steady_clock;

using bench::create_request;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Median of each named stage over the run, in microseconds.
struct Stages {
    std::vector<std::pair<const char*, std::vector<double>>> runs;
    std::vector<double>& of(const char* name) {
        for (auto& [n, v] : runs)
            if (n == name) return v;
        return runs.emplace_back(name, std::vector<double>{}).second;
    }
    void report(benchmark::State& state) {
        for (auto& [name, v] : runs) {
            std::sort(v.begin(), v.end());
            state.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
        }
    }
};

engine::Database& database() {
    auto& real = dynamic_cast<engine::RealEngine&>(bench::running_server().engine());
    static auto db = real.default_database().value();
    return *db;
}

// The engine's create, step by step, with a timestamp between the steps (as create_stored runs
// them).
void engine_steps(engine::Database& db, Stages& stages) {
    RecordHeader header;
    header.kind = RecordKind::Node;
    header.valid_at = 1000;
    const std::vector<uint8_t> client_body(100, 7);
    const auto t0 = Clock::now();
    Bytes stored = wire::store_body_without_properties(client_body);
    const auto t1 = Clock::now();
    engine::WrittenRecord written{header, stored, true, {}};
    Clock::time_point t2, t3, t4;
    {
        store::CommitGate::Shared hold(db.records->gate());
        auto rid = db.records->create(hold, header, stored, "engine");
        if (!rid) std::abort();
        written.header.rid = *rid;
        t2 = Clock::now();
        engine::index_written(db, hold, {&written, 1});
        t3 = Clock::now();
    }
    engine::after_written(db, {&written, 1});
    t4 = Clock::now();
    stages.of("step_body").push_back(micros(t1 - t0));
    stages.of("step_store_create").push_back(micros(t2 - t1));
    stages.of("step_index").push_back(micros(t3 - t2));
    stages.of("step_after_hold").push_back(micros(t4 - t3));
}

// Every stage once per iteration, so that the shared disk's drifting load weighs on all alike.
void BM_CreatePathStages(benchmark::State& state) {
    auto& server = bench::running_server();
    auto channel = server.channel();
    grpc::GenericStub stub(channel);
    engine::Database& db = database();
    static auto wal = wal::Wal::open(db.records->wal()->folder().parent_path() / "bench-wal").value();
    const std::vector<uint8_t> ping{0x10, 0x01};
    const std::vector<uint8_t> frame(132, 7);
    Stages stages;
    uint64_t i = 0;
    auto timed = [&](const char* name, auto&& fn) {
        const auto t0 = Clock::now();
        if (!fn()) state.SkipWithError(name);
        stages.of(name).push_back(micros(Clock::now() - t0));
    };
    const std::vector<std::function<void()>> steps{
        [&] { timed("ping_served", [&] { return bench::unary(stub, "/orvanel.v1.Orvanel/Ping", ping); }); },
        [&] {
            timed("create_refused_served",
                  [&] { return !bench::unary(stub, "/orvanel.v1.Orvanel/CreateRecord", create_request(i, false)); });
        },
        [&] {
            timed("create_served",
                  [&] { return bench::unary(stub, "/orvanel.v1.Orvanel/CreateRecord", create_request(i)); });
        },
        [&] {
            timed("engine_create", [&] {
                engine::CreateRecordInput input;
                input.header.kind = RecordKind::Node;
                input.header.valid_at = 1000;
                input.body.assign(100, 7);
                return server.engine().create_record_with_properties(std::move(input)).has_value();
            });
        },
        [&] { engine_steps(db, stages); },
        [&] {
            timed("bare_wal_commit", [&] {
                wal::WalTransaction tx(i, wal::kOpCreate, "engine");
                return tx.stage_delta((uint64_t{1} << 48) | i, 0, 132, frame) && wal->commit(std::move(tx));
            });
        },
    };
    for (auto _ : state) {
        // Each stage in turn comes first, so none always follows another's sync.
        ++i;
        for (size_t k = 0; k < steps.size(); ++k) steps[(i + k) % steps.size()]();
    }
    stages.report(state);
}
BENCHMARK(BM_CreatePathStages)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
