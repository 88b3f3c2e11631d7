// Tombstones and deletes in bulk through the whole server against the engine call alone, on
// one database in the same run: TombstoneAtBatch of 1,000 items against 1,000 TombstoneAt calls
// and against Engine::tombstone_at_batch; DeleteByProperty of 1,000 matches among 100,000
// records against Engine::delete_by_property.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/tombstone.h"
#include "support/running_server.h"
#include "wire/codec.h"

namespace {

using namespace orvanel;
using bench::running_server;
using bench::unary;

constexpr size_t kBatch = 1'000;
constexpr size_t kPool = 100'000;
constexpr RecordKind kPoolKind = RecordKind::Episode;

const std::string kTombstoneAt = "/orvanel.v1.Orvanel/TombstoneAt";
const std::string kTombstoneAtBatch = "/orvanel.v1.Orvanel/TombstoneAtBatch";
const std::string kDeleteByProperty = "/orvanel.v1.Orvanel/DeleteByProperty";

RecordHeader header(RecordKind kind) {
    return RecordHeader{.rid = Rid{}, .valid_at = 10, .invalid_at = kOpenInvalidAt, .kind = kind};
}

// The records every tombstone benchmark ends again and again, each time at a new instant.
const std::vector<Rid>& tombstone_targets() {
    static const std::vector<Rid> rids = [] {
        std::vector<engine::RecordInput> records(kBatch, engine::RecordInput{header(RecordKind::Node), Bytes(64, 1)});
        return running_server().engine().bulk_insert(std::move(records)).value();
    }();
    return rids;
}

// Each benchmark ends the targets at an instant of its own; ending a record again rewrites it
// all the same.
int64_t next_instant() {
    static int64_t t = 1'000;
    return ++t;
}

// Creates `count` records of the pool's kind whose property "g" holds `value`, committed at once.
void add_to_pool(size_t count, const std::string& value) {
    auto& engine = running_server().engine();
    if (!engine.begin_transaction()) std::abort();
    for (size_t i = 0; i < count; ++i) {
        engine::CreateRecordInput in{
            .body = Bytes(32, 2), .properties = {TypedProperty{"g", value}}, .header = header(kPoolKind)};
        if (!engine.create_record_with_properties(std::move(in))) std::abort();
    }
    if (!engine.commit_transaction()) std::abort();
}

// 99,000 records that stay and the 1,000 that each iteration deletes.
void fill_pool_once() {
    static bool filled = [] {
        add_to_pool(kPool - kBatch, "keep");
        add_to_pool(kBatch, "drop");
        return true;
    }();
    (void)filled;
}

uint64_t deleted_in(const grpc::ByteBuffer& reply) {
    std::vector<grpc::Slice> slices;
    (void)reply.Dump(&slices);
    std::vector<uint8_t> bytes;
    for (const auto& s : slices) bytes.insert(bytes.end(), s.begin(), s.end());
    auto decoded = wire::decode<api::CreateRecordResponse>(std::span<const uint8_t>(bytes));
    return decoded ? decoded->rid : 0;
}

// Alternates the served call and the engine call on the same data, so that both meet the same
// machine: the counters give each one's mean and their ratio.
class Paired {
public:
    template <typename F>
    void time(double& total, F&& f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    void report(benchmark::State& state) const {
        double n = static_cast<double>(state.iterations());
        state.counters["served_ms"] = served / n;
        state.counters["engine_ms"] = engine / n;
        state.counters["served_over_engine"] = served / engine;
    }
    double served = 0;
    double engine = 0;
};

void BM_TombstoneAtBatchServedVsEngine(benchmark::State& state) {
    grpc::GenericStub stub(running_server().channel());
    auto& engine = running_server().engine();
    const int64_t at = next_instant();
    api::TombstoneAtBatchRequest request;
    std::vector<engine::TombstoneItem> items;
    for (Rid rid : tombstone_targets()) {
        request.items.push_back({rid.raw(), at});
        items.push_back({rid, at});
    }
    const auto encoded = wire::encode(request);
    Paired paired;
    for (auto _ : state) {
        paired.time(paired.served, [&] {
            if (!unary(stub, kTombstoneAtBatch, encoded)) state.SkipWithError("batch");
        });
        paired.time(paired.engine, [&] {
            if (!engine.tombstone_at_batch(items)) state.SkipWithError("engine batch");
        });
    }
    paired.report(state);
}

// The baseline of the batch: the same items as one call each.
void BM_TombstoneAtSingleCallsServed(benchmark::State& state) {
    grpc::GenericStub stub(running_server().channel());
    std::vector<std::vector<uint8_t>> encoded;
    const int64_t at = next_instant();
    for (Rid rid : tombstone_targets()) encoded.push_back(wire::encode(api::TombstoneAtRequest{rid.raw(), at}));
    for (auto _ : state)
        for (const auto& request : encoded)
            if (!unary(stub, kTombstoneAt, request)) state.SkipWithError("single");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DeleteByPropertyServedVsEngine(benchmark::State& state) {
    fill_pool_once();
    grpc::GenericStub stub(running_server().channel());
    auto& engine = running_server().engine();
    const auto request = wire::encode(api::DeleteByPropertyRequest{static_cast<uint32_t>(kPoolKind), "g", "drop"});
    Paired paired;
    for (auto _ : state) {
        paired.time(paired.served, [&] {
            grpc::ByteBuffer reply;
            if (!unary(stub, kDeleteByProperty, request, &reply) || deleted_in(reply) != kBatch)
                state.SkipWithError("delete");
        });
        state.PauseTiming();
        add_to_pool(kBatch, "drop");
        state.ResumeTiming();
        paired.time(paired.engine, [&] {
            auto deleted = engine.delete_by_property(engine::DeleteByPropertyQuery{"g", "drop", kPoolKind});
            if (!deleted || *deleted != kBatch) state.SkipWithError("engine delete");
        });
        state.PauseTiming();
        add_to_pool(kBatch, "drop");
        state.ResumeTiming();
    }
    paired.report(state);
}

BENCHMARK(BM_TombstoneAtBatchServedVsEngine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TombstoneAtSingleCallsServed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteByPropertyServedVsEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
