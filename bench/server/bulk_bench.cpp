// The bulk writers end to end over loopback against what they replace and what they wrap, in
// one run on the file engine and the same database: BulkInsert of 10,000 records of 200 bytes against 10,000
// sequential CreateRecord calls and against the engine's own bulk_insert in process; and
// BulkCreateVectorBlobs of 10,000 64-dimensional vectors against the engine call in process.
// The floor under every streamed call: a bare generic service that only reads the same
// messages to their end, with no routing, decoding or handler.
#include <benchmark/benchmark.h>

#include <cstring>

#include "api/bulk.h"
#include "api/record.h"
#include "support/bare_echo.h"
#include "support/running_server.h"
#include "wire/codec.h"

namespace {

using namespace orvanel;

constexpr size_t kRecords = 10'000;
constexpr size_t kDims = 64;

RecordHeader node_header(uint64_t i) {
    return RecordHeader{Rid{0}, static_cast<int64_t>(i), kOpenInvalidAt, 0, 0, RecordKind::Node, 0};
}

wire::RecordHeaderMsg header_msg(const RecordHeader& h) {
    wire::RecordHeaderMsg m;
    m.valid_at = h.valid_at;
    m.invalid_at = h.invalid_at;
    m.kind = static_cast<uint32_t>(h.kind);
    return m;
}

std::vector<float> vector_of(uint64_t i) {
    std::vector<float> v(kDims);
    for (size_t d = 0; d < kDims; ++d) v[d] = static_cast<float>((i * 31 + d * 7) % 97) / 97.0f;
    return v;
}

std::vector<std::vector<uint8_t>> create_requests(size_t count = kRecords, size_t body_size = 200) {
    std::vector<std::vector<uint8_t>> out;
    for (uint64_t i = 0; i < count; ++i) {
        api::CreateRequest r;
        r.header = header_msg(node_header(i));
        r.body.assign(body_size, static_cast<uint8_t>(i));
        out.push_back(wire::encode(r));
    }
    return out;
}

std::vector<std::vector<uint8_t>> vector_blob_requests() {
    std::vector<std::vector<uint8_t>> out;
    for (uint64_t i = 0; i < kRecords; ++i) {
        api::VectorBlobCreateRequest r;
        RecordHeader h = node_header(i);
        h.kind = RecordKind::VectorBlob;
        r.header = header_msg(h);
        auto v = vector_of(i);
        r.vector_le_f32.resize(v.size() * 4);
        std::memcpy(r.vector_le_f32.data(), v.data(), r.vector_le_f32.size());  // little-endian host
        out.push_back(wire::encode(r));
    }
    return out;
}

// One client-streaming call of `requests` per iteration.
void stream_end_to_end(benchmark::State& state, const std::string& method,
                       const std::vector<std::vector<uint8_t>>& requests,
                       std::shared_ptr<grpc::Channel> channel = bench::running_server().channel()) {
    for (auto _ : state) {
        auto reply = testing::raw_call(channel, "/orvanel.v1.Orvanel/" + method, requests);
        if (reply.code != 0) state.SkipWithError(reply.message.c_str());
    }
    state.SetItemsProcessed(state.iterations() * requests.size());
}

void BM_BulkInsertEndToEnd(benchmark::State& state) {
    stream_end_to_end(state, "BulkInsert", create_requests());
}
BENCHMARK(BM_BulkInsertEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Many small items: what each buffered message costs the call beside its bytes.
void BM_BulkInsertSmallItemsEndToEnd(benchmark::State& state) {
    stream_end_to_end(state, "BulkInsert", create_requests(100'000, 16));
}
BENCHMARK(BM_BulkInsertSmallItemsEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareStreamDrain(benchmark::State& state) {
    stream_end_to_end(state, "BulkInsert", create_requests(),
                      testing::make_channel("127.0.0.1:" + std::to_string(bench::bare_drain_port())));
}
BENCHMARK(BM_BareStreamDrain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SequentialCreatesEndToEnd(benchmark::State& state) {
    auto channel = bench::running_server().channel();
    grpc::GenericStub stub(channel);
    auto requests = create_requests();
    for (auto _ : state)
        for (const auto& r : requests)
            if (!bench::unary(stub, "/orvanel.v1.Orvanel/CreateRecord", r)) state.SkipWithError("create");
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SequentialCreatesEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_EngineBulkInsert(benchmark::State& state) {
    auto& engine = bench::running_server().engine();  // the same database, in process
    for (auto _ : state) {
        std::vector<engine::RecordInput> records;
        for (uint64_t i = 0; i < kRecords; ++i)
            records.push_back({node_header(i), Bytes(200, static_cast<uint8_t>(i))});
        if (!engine.bulk_insert(std::move(records))) state.SkipWithError("bulk_insert");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_EngineBulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BulkCreateVectorBlobsEndToEnd(benchmark::State& state) {
    stream_end_to_end(state, "BulkCreateVectorBlobs", vector_blob_requests());
}
BENCHMARK(BM_BulkCreateVectorBlobsEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EngineBulkCreateVectorBlobs(benchmark::State& state) {
    auto& engine = bench::running_server().engine();  // the same database, in process
    for (auto _ : state) {
        std::vector<engine::VectorBlobInput> items;
        for (uint64_t i = 0; i < kRecords; ++i) {
            RecordHeader h = node_header(i);
            h.kind = RecordKind::VectorBlob;
            items.push_back({h, {}, vector_of(i)});
        }
        if (!engine.bulk_create_vector_blobs(std::move(items))) state.SkipWithError("bulk_create_vector_blobs");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_EngineBulkCreateVectorBlobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
