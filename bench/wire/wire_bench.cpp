// Our table-driven codec against libprotobuf's generated code on the same bytes: decode of a
// CreateRequest-sized message (with and without the decode budget), encode of a GraphRecord
// with a 1 KiB body and 8 properties.
#include <benchmark/benchmark.h>

#include "orvanel/v1/orvanel.pb.h"
#include "wire/request_fixture.h"  // tests/wire: the fixture CreateRequest table

namespace {

namespace pbv = ::orvanel::v1;
using namespace orvanel::wire;

// Times the table-driven codec and libprotobuf on the same data. Two builders make the messages
// with libprotobuf's own classes, sharing this helper for the properties, and each benchmark
// prepares its bytes or record before the timed loop. The codec's record is decoded from
// libprotobuf's bytes, so both encoders start from equal content. DoNotOptimize keeps the compiler
// from removing results that nothing reads.
void fill_properties(google::protobuf::RepeatedPtrField<pbv::Property>* props) {
    const char* keys[] = {"id", "name", "weight", "active", "blob", "count", "note", "score"};
    for (int i = 0; i < 8; ++i) {
        auto* p = props->Add();
        p->set_key(keys[i]);
        auto* v = p->mutable_value();
        // The remainder picks the value type, not the key's name, so eight entries hold two of
        // each: i = 0 and 4 are strings, 1 and 5 ints, 2 and 6 doubles, 3 and 7 bools.
        switch (i % 4) {
            case 0:
                v->set_string_value("7f1c2a9e-55b0-4c1e-9d1a-" + std::to_string(100000 + i));
                break;
            case 1:
                // Computed in int before the setter widens it: i = 1 gives -246913578 and i = 5
                // gives -740740734. A multiplier above 17 would overflow.
                v->set_int_value(-123456789 * (i + 1));
                break;
            case 2:
                v->set_double_value(3.14159 * i);
                break;
            default:
                v->set_bool_value(true);
                break;
        }
    }
}

std::string create_request_bytes() {
    pbv::CreateRequest req;
    auto* h = req.mutable_header();
    // Bit 48 makes this a seven-byte varint, where 123456 alone would take three.
    h->set_rid((uint64_t{1} << 48) | 123456);
    h->set_valid_at(1765500000000000);
    h->set_invalid_at(INT64_MAX);
    h->set_episode_id(42);
    h->set_schema_ver(1);
    h->set_kind(1);
    req.set_body(std::string(1024, 'b'));
    fill_properties(req.mutable_properties());
    req.set_durability(1);
    req.set_session_id(std::string(16, 's'));
    req.set_fencing_token(987654321);
    return req.SerializeAsString();
}

pbv::GraphRecord graph_record_pb() {
    pbv::GraphRecord g;
    auto* h = g.mutable_header();
    h->set_rid((uint64_t{1} << 48) | 123456);
    h->set_valid_at(1765500000000000);
    h->set_invalid_at(INT64_MAX);
    h->set_kind(1);
    g.set_body(std::string(1024, 'b'));
    fill_properties(g.mutable_properties());
    return g;
}

void BM_DecodeCreateRequest_Ours(benchmark::State& state) {
    std::string bytes = create_request_bytes();
    for (auto _ : state) {
        auto r = decode<testing::CreateRequest>(bytes);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeCreateRequest_Ours);

// The same decode without a decode budget: the budget's checks still run, against a limit
// that is never reached, so this pair shows what a finite budget costs on real requests.
void BM_DecodeCreateRequest_Unbounded(benchmark::State& state) {
    std::string text = create_request_bytes();
    // The span only views text, which must stay alive and unchanged through the loop.
    std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (auto _ : state) {
        auto r = decode_unbounded<testing::CreateRequest>(bytes);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeCreateRequest_Unbounded);

void BM_DecodeCreateRequest_Libprotobuf(benchmark::State& state) {
    std::string bytes = create_request_bytes();
    for (auto _ : state) {
        // Built and destroyed inside the loop, so each pass pays for the message's own
        // allocations.
        pbv::CreateRequest m;
        bool ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeCreateRequest_Libprotobuf);

void BM_EncodeGraphRecord_Ours(benchmark::State& state) {
    pbv::GraphRecord pb = graph_record_pb();
    std::string pb_bytes = pb.SerializeAsString();
    // The dereference needs this decode to succeed; it runs once, outside the timing.
    GraphRecord rec = *decode<GraphRecord>(pb_bytes);
    for (auto _ : state) {
        // A new vector each pass puts the buffer's growth into the measured time.
        std::vector<uint8_t> out;
        rec.encode(out);
        benchmark::DoNotOptimize(out.data());
    }
    // Both encoders divide by the size of libprotobuf's encoding, so their rates compare directly.
    state.SetBytesProcessed(state.iterations() * pb_bytes.size());
}
BENCHMARK(BM_EncodeGraphRecord_Ours);

void BM_EncodeGraphRecord_Libprotobuf(benchmark::State& state) {
    pbv::GraphRecord pb = graph_record_pb();
    size_t n = pb.ByteSizeLong();
    for (auto _ : state) {
        std::string out;
        pb.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_EncodeGraphRecord_Libprotobuf);

// Reused output buffers: the reply path appends into a buffer it keeps.
void BM_EncodeGraphRecordReused_Ours(benchmark::State& state) {
    GraphRecord rec = *decode<GraphRecord>(graph_record_pb().SerializeAsString());
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // clear() keeps the capacity, so after the first pass the buffer need not grow again.
        out.clear();
        rec.encode(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EncodeGraphRecordReused_Ours);

void BM_EncodeGraphRecordReused_Libprotobuf(benchmark::State& state) {
    pbv::GraphRecord pb = graph_record_pb();
    std::string out;
    for (auto _ : state) {
        out.clear();
        // AppendToString writes after what the string already holds; without the clear() the
        // output would grow by one record a pass.
        pb.AppendToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EncodeGraphRecordReused_Libprotobuf);

}  // namespace

BENCHMARK_MAIN();
