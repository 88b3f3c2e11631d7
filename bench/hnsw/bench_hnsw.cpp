// Build rate, recall@10 and queries per second of our graph and hnswlib, same data and settings:
// clustered vectors (ORVANEL_BENCH_N, default 100,000) of 64 and 128 dimensions, 1,000 queries,
// exact ground truth; our Euclidean against L2Space, our cosine against InnerProductSpace on
// normalised copies. Builds are single-threaded on both sides.
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hnsw/distance.h"
#include "hnsw/graph.h"

namespace {

using namespace orvanel;
using namespace orvanel::hnsw;

constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;
// Both libraries get this value and kEfConstruction, so the graphs are built to the same settings.
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 64;

// The data sets are cached by dimension alone, so the size in force when one is first built holds
// for the rest of the run.
size_t data_size() {
    const char* v = std::getenv("ORVANEL_BENCH_N");
    return v ? std::strtoull(v, nullptr, 10) : 100000;
}

// Thread t takes t, t + threads, t + 2 * threads and so on: with 8 threads, thread 3 takes 3, 11,
// 19. Each index goes to exactly one thread, so `f` may write to slot i without a lock. Joining
// before return keeps the captured references valid. `t` is captured by value because the loop
// changes it.
template <typename F>
void parallel_for(size_t n, size_t threads, F f) {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (size_t i = t; i < n; i += threads) f(i);
        });
    }
    for (auto& th : pool) th.join();
}

struct DataSet {
    size_t dims = 0;
    std::vector<std::vector<float>> base, queries;           // as generated
    std::vector<std::vector<float>> base_n, queries_n;       // normalised copies (cosine)
    std::vector<std::vector<uint64_t>> truth_l2, truth_cos;  // ids from 0
};

// The norm must not be zero, as every component is divided by it.
std::vector<float> normalised(const std::vector<float>& v) {
    float n = vector_norm(v.data(), v.size());
    std::vector<float> out(v);
    for (float& x : out) x /= n;
    return out;
}

// Returns a cached set, built on first use. Each set sits behind its own pointer, so a returned
// reference stays valid as others are added. The cache has no lock; no benchmark here is
// registered with Threads().
const DataSet& data_set(size_t dims) {
    static std::map<size_t, std::unique_ptr<DataSet>> cache;
    auto& slot = cache[dims];
    if (slot) return *slot;
    slot = std::make_unique<DataSet>();
    DataSet& d = *slot;
    d.dims = dims;
    size_t n = data_size();
    // A fixed seed for each dimension (64 gives 1298) repeats the data. Every draw advances this
    // one generator, so changing the order of the steps below changes the data.
    std::mt19937 rng(1234 + dims);
    // Centres spread widely and points stay close to them, which forms the clusters: 100,000
    // points over 200 centres is about 500 each.
    std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.45f);
    std::vector<std::vector<float>> centres(200, std::vector<float>(dims));
    for (auto& c : centres) {
        for (float& x : c) x = wide(rng);
    }
    auto draw = [&] {
        const auto& c = centres[rng() % centres.size()];
        std::vector<float> v(dims);
        for (size_t i = 0; i < dims; ++i) v[i] = c[i] + narrow(rng);
        return v;
    };
    for (size_t i = 0; i < n; ++i) d.base.push_back(draw());
    for (size_t i = 0; i < kQueries; ++i) d.queries.push_back(draw());
    for (const auto& v : d.base) d.base_n.push_back(normalised(v));
    for (const auto& v : d.queries) d.queries_n.push_back(normalised(v));
    d.truth_l2.resize(kQueries);
    d.truth_cos.resize(kQueries);
    // The outer vectors are sized first, so each worker appends only to the slots of its own query
    // and nothing shared is resized.
    parallel_for(kQueries, 8, [&](size_t q) {
        for (int cos = 0; cos < 2; ++cos) {
            // Pairs sort by distance first and then by id, so equal distances resolve to the lower
            // id. The partial sort needs at least kK base vectors.
            std::vector<std::pair<float, uint64_t>> all(n);
            for (size_t i = 0; i < n; ++i) {
                // Cosine truth is computed on the raw vectors yet also serves the normalised
                // copies, since scaling a vector does not change its cosine.
                all[i] = {cos ? distance(kMetricCosine, d.queries[q], d.base[i])
                              : distance(kMetricEuclidean, d.queries[q], d.base[i]),
                          i};
            }
            std::partial_sort(all.begin(), all.begin() + kK, all.end());
            auto& t = cos ? d.truth_cos[q] : d.truth_l2[q];
            for (size_t i = 0; i < kK; ++i) t.push_back(all[i].second);
        }
    });
    return d;
}

// Counts the returned ids found in the truth, whatever their order. The divisor is fixed at ten
// per query, so a short result lowers the score: 9,500 hits over 1,000 queries is 0.95.
double recall(const std::vector<std::vector<uint64_t>>& got, const std::vector<std::vector<uint64_t>>& truth) {
    size_t hit = 0;
    for (size_t q = 0; q < truth.size(); ++q) {
        for (uint64_t id : got[q]) hit += std::count(truth[q].begin(), truth[q].end(), id);
    }
    return double(hit) / double(truth.size() * kK);
}

// ---- the two indexes behind one face ---------------------------------------------------------

struct Index {
    virtual ~Index() = default;
    virtual void add(uint64_t id, const std::vector<float>& v) = 0;
    // Returns at most kK ids for either index; `ef` sets the effort of the search, not the size of
    // the result.
    virtual std::vector<uint64_t> search(const std::vector<float>& q, size_t ef) const = 0;
};

struct Ours : Index {
    explicit Ours(size_t dims, bool cos) {
        HnswParams p;
        p.dims = static_cast<uint16_t>(dims);
        p.metric = cos ? kMetricCosine : kMetricEuclidean;
        p.m = kM;
        p.ef_construction = kEfConstruction;
        // Equal to the smallest ef in search_args. A larger value here would widen the beam of the
        // ef 32 runs beyond what they claim to measure.
        p.ef_search = 32;
        g = std::make_unique<Hnsw>(p);
    }
    void add(uint64_t id, const std::vector<float>& v) override {
        RecordHeader h;
        h.rid = Rid(id);
        g->insert(id, h, v);
    }
    // The level-0 beam is max(ef_search, k): asking for ef hits and keeping 10 is a search of beam ef.
    std::vector<uint64_t> search(const std::vector<float>& q, size_t ef) const override {
        auto hits = g->search(q, std::max(ef, kK), filter);
        std::vector<uint64_t> ids;
        // Keeps the first ten of the ef hits, and copes with a search that returns fewer.
        for (size_t i = 0; i < std::min(kK, hits.size()); ++i) ids.push_back(hits[i].id);
        return ids;
    }
    std::unique_ptr<Hnsw> g;
    std::optional<SearchFilter> filter = SearchFilter{nullptr, kOpenInvalidAt};  // the engine's filter
};

struct Lib : Index {
    Lib(size_t dims, bool cos, size_t n) {
        if (cos)
            space = std::make_unique<hnswlib::InnerProductSpace>(dims);
        else
            space = std::make_unique<hnswlib::L2Space>(dims);
        // `n` is a fixed capacity, and adding more points than that throws. The index uses `space`
        // for its distances, so `space` is declared first and destroyed last.
        index = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), n, kM, kEfConstruction, 100);
    }
    void add(uint64_t id, const std::vector<float>& v) override { index->addPoint(v.data(), id); }
    // The beam is left unnamed because hnswlib keeps it as state of the index; BM_Search sets it
    // beforehand.
    std::vector<uint64_t> search(const std::vector<float>& q, size_t) const override {
        // The result is a heap with the farthest hit on top, so the ids come out farthest first,
        // which recall() does not mind.
        auto pq = index->searchKnn(q.data(), kK);
        std::vector<uint64_t> ids;
        while (!pq.empty()) {
            ids.push_back(pq.top().second);
            pq.pop();
        }
        return ids;
    }
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

struct Key {
    bool ours;
    bool cos;
    size_t dims;
    // Gives std::map its ordering: by ours, then cos, then dims.
    auto operator<=>(const Key&) const = default;
};

std::map<Key, std::unique_ptr<Index>>& built() {
    static std::map<Key, std::unique_ptr<Index>> m;
    return m;
}

// Builds the index on first request and returns the cached one afterwards. `seconds` is written
// only when a build happens, so a caller that wants a time must erase the key first.
Index& index_for(Key key, double* seconds = nullptr) {
    auto& slot = built()[key];
    if (slot) return *slot;
    const DataSet& d = data_set(key.dims);
    // Inner product ranks like cosine only for unit vectors, so hnswlib's cosine index gets the
    // normalised copies while ours takes the raw ones.
    const auto& base = key.cos ? (key.ours ? d.base : d.base_n) : d.base;
    if (key.ours)
        slot = std::make_unique<Ours>(key.dims, key.cos);
    else
        slot = std::make_unique<Lib>(key.dims, key.cos, base.size());
    // Started after the data and the empty index exist, so only the inserts are timed. Ids are
    // positions in the base, as in the truth lists.
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < base.size(); ++i) slot->add(i, base[i]);
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return *slot;
}

// args: ours (0/1), cosine (0/1), dims
void BM_Build(benchmark::State& state) {
    Key key{state.range(0) == 1, state.range(1) == 1, size_t(state.range(2))};
    // Fetched ahead of the loop so that generating the data stays apart from the build.
    const DataSet& d = data_set(key.dims);
    for (auto _ : state) {
        // Forces a real build. The new index stays cached, so a later BM_Search with the same key
        // reuses it.
        built().erase(key);
        double seconds = 0;
        index_for(key, &seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["inserts_per_s"] =
        benchmark::Counter(double(d.base.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// args: ours, cosine, dims, ef, threads
void BM_Search(benchmark::State& state) {
    Key key{state.range(0) == 1, state.range(1) == 1, size_t(state.range(2))};
    size_t ef = state.range(3), threads = state.range(4);
    const DataSet& d = data_set(key.dims);
    Index& index = index_for(key);
    // The index is shared between runs with different beams, so hnswlib's must be set again each
    // time. Ours receives it with every search.
    if (auto* lib = dynamic_cast<Lib*>(&index)) lib->index->setEf(ef);
    const auto& queries = key.cos ? (key.ours ? d.queries : d.queries_n) : d.queries;
    std::vector<std::vector<uint64_t>> got(queries.size());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Each iteration runs all 1,000 queries, and its time includes starting and joining the
        // threads. `got` is overwritten each time, so recall comes from the last iteration.
        parallel_for(queries.size(), threads, [&](size_t q) { got[q] = index.search(queries[q], ef); });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["qps"] =
        benchmark::Counter(double(queries.size()) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["recall_at_10"] = recall(got, key.cos ? d.truth_cos : d.truth_l2);
}

// The cost of giving existing nodes new vectors (arg 1) against inserting as many new nodes
// (arg 0, the baseline), on our cosine graph of the first half of the 64-dimension data; the
// vectors come from the second half.
void BM_Replace(benchmark::State& state) {
    const bool replace = state.range(0) == 1;
    const DataSet& d = data_set(64);
    // With 100,000 vectors, half is 50,000 and ops is 5,000. Capping ops at half keeps half + i
    // inside the data and the stride below at 1 or more.
    const size_t half = d.base.size() / 2, ops = std::min<size_t>(5000, half);
    double seconds = 0;
    // Both variants change the graph, so each iteration builds a new one, outside the timed part.
    for (auto _ : state) {
        HnswParams p;
        p.dims = 64;
        p.metric = kMetricCosine;
        p.m = kM;
        p.ef_construction = kEfConstruction;
        Hnsw g(p);
        for (size_t i = 0; i < half; ++i) g.insert(i, RecordHeader{}, d.base[i]);
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < ops; ++i) {
            // Replacements are spread over the graph: a stride of 10 gives ids 0, 10, up to
            // 49,990, all present. The baseline uses 50,000 to 54,999, all new. Both insert the
            // same vectors, so only the ids differ.
            const uint64_t id = replace ? i * (half / ops) : half + i;
            g.insert(id, RecordHeader{}, d.base[half + i]);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    // `seconds` sums all iterations, hence the division by ops times iterations: 3 seconds over 3
    // x 5,000 operations is 200 microseconds each.
    state.counters["us_per_op"] = seconds * 1e6 / double(ops * state.iterations());
}

// Eight combinations, with `ours` innermost so that the two libraries' results for one setting are
// listed side by side.
void build_args(benchmark::internal::Benchmark* b) {
    for (int dims : {64, 128}) {
        for (int cos : {0, 1}) {
            for (int ours : {0, 1}) b->Args({ours, cos, dims});
        }
    }
}

// 48 combinations; every ef is above kK, so the beam is never narrower than the ten results
// wanted.
void search_args(benchmark::internal::Benchmark* b) {
    for (int dims : {64, 128}) {
        for (int cos : {0, 1}) {
            for (int ef : {32, 64, 128}) {
                for (int threads : {1, 8}) {
                    for (int ours : {0, 1}) b->Args({ours, cos, dims, ef, threads});
                }
            }
        }
    }
}

// A single iteration, since each one is a full build of the graph.
BENCHMARK(BM_Build)
    ->ArgNames({"ours", "cos", "dims"})
    ->Apply(build_args)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Replace)
    ->ArgNames({"replace"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Registered after BM_Build, so a full run searches the indexes already built; when run alone,
// index_for builds them before the timed loop.
BENCHMARK(BM_Search)
    ->ArgNames({"ours", "cos", "dims", "ef", "threads"})
    ->Apply(search_args)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
