// Read-view speed on a 2,000,000-edge graph with random microsecond times: one-hop neighbours and
// 3-hop walks against a plain adjacency-list BFS in the same program (the walk also with each
// reached node's own times looked up, as the engine's walks do once some record could be
// invisible at their time), and the freeze of 1,000,000 delta edges against a stable sort plus a
// sequential write of the same bytes.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <queue>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "core/bytes.h"
#include "core/file.h"
#include "graph/read_view.h"
#include "support/temp_dir.h"

namespace orvanel::graph {
namespace {

// Times ReadView lookups, walks and freezes against plain baselines over the same generated edges.
// The lookup and walk benchmarks share one Graph, built on first use, whose frozen view and
// adjacency map are filled from the same edge list. The benchmarks being compared seed their
// generators alike, so they ask for the same start nodes in the same order. The freeze benchmarks
// use a second edge list, insert it into views of their own and keep the insertion outside the
// timed part.
constexpr uint64_t kNodes = 250'000;
constexpr uint64_t kEdges = 2'000'000;
const int64_t kT0 = 1'700'000'000'000'000;
// Two years in microseconds, 63,072,000,000,000. The int64_t factor comes first so that the whole
// product is computed in 64 bits; as plain int the last multiplication would overflow.
const int64_t kSpan = int64_t{2} * 365 * 86400 * 1'000'000;
// The position in this list is the type number stored in BenchEdge. make_edges draws it modulo 4,
// so a change in the number of names must be made there too.
const std::vector<std::string> kTypes = {"knows", "likes", "cites", "owns"};

struct BenchEdge {
    uint64_t source, target, edge;
    uint32_t type;
    int64_t valid_at, invalid_at;
};

// The result depends on count and seed alone, which lets two benchmarks rebuild identical edges.
// Adding or reordering a draw from rng changes all later edges. Self-loops and several edges
// between the same two nodes can occur.
std::vector<BenchEdge> make_edges(uint64_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<BenchEdge> edges(count);
    for (uint64_t i = 0; i < count; ++i) {
        int64_t valid = kT0 + static_cast<int64_t>(rng() % kSpan);
        // One edge in four gets an end. The added 1 keeps the end at least a microsecond after the
        // start, so no edge has an empty lifetime.
        int64_t invalid = rng() % 4 == 0 ? valid + 1 + static_cast<int64_t>(rng() % kSpan) : kOpenInvalidAt;
        // Nodes run from 1 to kNodes, so 0 is not used. Edge ids rise in steps of 64 under a fixed
        // high part: i = 3 gives 2^49 + 192. The largest i * 64 here is below 2^27, so it can't
        // reach the high bits and the ids stay unique.
        edges[i] = {1 + rng() % kNodes,
                    1 + rng() % kNodes,
                    (uint64_t{2} << 48) | (i * 64),
                    uint32_t(rng() % 4),
                    valid,
                    invalid};
    }
    return edges;
}

// Builds the record body: the name's length, the name, then source and target. For "likes" that is
// 2 + 5 + 8 + 8 = 23 bytes.
std::vector<uint8_t> body(const BenchEdge& e) {
    std::vector<uint8_t> out;
    const std::string& name = kTypes[e.type];
    put_u16(out, static_cast<uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u64(out, e.source);
    put_u64(out, e.target);
    return out;
}

// Feeds the edges to the view in list order, 10,000 per call, so the 2,000,000 edges of the shared
// graph take 200 calls. The last batch is cut to what is left, and an empty list makes no call.
void insert_all(ReadView& view, const std::vector<BenchEdge>& edges) {
    constexpr size_t kBatch = 10'000;
    for (size_t at = 0; at < edges.size(); at += kBatch) {
        std::vector<std::vector<uint8_t>> bodies;
        std::vector<EdgeInput> batch;
        size_t end = std::min(edges.size(), at + kBatch);
        // The bodies are completed in a loop of their own, so that no later push_back can move a
        // vector from which a batch entry was already built. They also stay alive until
        // insert_edges has returned.
        for (size_t i = at; i < end; ++i) bodies.push_back(body(edges[i]));
        for (size_t i = at; i < end; ++i) {
            RecordHeader h;
            h.rid = Rid(edges[i].edge);
            h.kind = RecordKind::Edge;
            h.valid_at = edges[i].valid_at;
            h.invalid_at = edges[i].invalid_at;
            batch.push_back({h, bodies[i - at]});
        }
        view.insert_edges(batch);
    }
}

// The plain baseline: per node a list of out edges, BFS with hash sets.
struct NaiveEdge {
    uint64_t neighbour, edge;
    uint32_t type;
    int64_t valid_at, invalid_at;
};

// Every node's times in a hash table, as the record store's header copies answer the engine's
// walks when they must; one node in 50 ended at a random time.
class NodeTimes final : public NodeVisibility {
public:
    NodeTimes() {
        std::mt19937_64 rng(3);
        for (uint64_t n = 1; n <= kNodes; ++n) {
            // Ends are drawn from the span before kAsOf, so about 5,000 of the 250,000 nodes have
            // ended by the time the walks ask about.
            int64_t invalid = rng() % 50 == 0 ? kT0 + static_cast<int64_t>(rng() % kSpan) : kOpenInvalidAt;
            times_[n] = {kT0, invalid};
        }
    }
    bool visible(Rid node, int64_t as_of) const override {
        auto it = times_.find(node.raw());
        // A node without an entry counts as visible. The constructor covers ids 1 to kNodes, which
        // are the ones make_edges hands out.
        return it == times_.end() || visible_at(it->second.first, it->second.second, as_of);
    }

private:
    absl::flat_hash_map<uint64_t, std::pair<int64_t, int64_t>> times_;
};

struct Graph {
    // Declared before the view, and so destroyed after it: the view's files lie in this directory.
    orvanel::testing::TempDir dir;
    std::unique_ptr<ReadView> view;
    std::unordered_map<uint64_t, std::vector<NaiveEdge>> adjacency;
    std::unordered_map<std::string, uint32_t> type_ids;
    NodeTimes node_times;

    Graph() {
        auto edges = make_edges(kEdges, 1);
        view = std::make_unique<ReadView>(UINT64_MAX, dir.path() / "read-view");
        insert_all(*view, edges);
        // Freezing comes after the last insertion and before any lookup, so the timed reads run on
        // the frozen graph. A failed freeze aborts, since the figures would then describe
        // something else.
        if (!view->freeze_deltas()) std::abort();
        for (uint32_t t = 0; t < kTypes.size(); ++t) type_ids[kTypes[t]] = t;
        for (const BenchEdge& e : edges) {
            // Only outgoing edges are kept, with the types mixed and in insertion order; the naive
            // functions filter them by type on each visit.
            adjacency[e.source].push_back({e.target, e.edge, e.type, e.valid_at, e.invalid_at});
        }
    }
};

// Built on the first call. The benchmarks call it ahead of their timed loops, so the build isn't
// measured.
Graph& graph() {
    static Graph g;
    return g;
}

// The lifetime includes its start and excludes its end: an edge from 10 to 20 is visible at 10 and
// 19 but not at 20. An open end never expires.
bool visible(int64_t v, int64_t i, int64_t t) {
    return v <= t && (i == kOpenInvalidAt || t < i);
}

// Scans the node's whole list once per requested type, so the result is grouped in the order of
// names. Unknown names are skipped, a name given twice yields its neighbours twice, and parallel
// edges repeat a neighbour.
std::vector<Rid> naive_neighbours(const Graph& g, uint64_t start, const std::vector<std::string>& names,
                                  int64_t as_of) {
    std::vector<uint32_t> types;
    for (const auto& n : names) {
        auto it = g.type_ids.find(n);
        if (it != g.type_ids.end()) types.push_back(it->second);
    }
    std::vector<Rid> out;
    auto it = g.adjacency.find(start);
    if (it == g.adjacency.end()) return out;
    for (uint32_t type : types) {
        for (const NaiveEdge& e : it->second) {
            if (e.type == type && visible(e.valid_at, e.invalid_at, as_of)) out.push_back(Rid(e.neighbour));
        }
    }
    return out;
}

// Breadth-first search that reports each reached node once, by the first visible edge leading to
// it and therefore at its smallest hop count. The start is marked as seen and never reported.
// Unlike naive_neighbours, an unknown type name throws here.
WalkResult naive_walk(const Graph& g, uint64_t start, const std::vector<std::string>& names, int64_t as_of,
                      uint32_t max_hops) {
    std::unordered_set<uint32_t> types;
    for (const auto& n : names) types.insert(g.type_ids.at(n));
    WalkResult r;
    std::unordered_set<uint64_t> seen = {start};
    std::queue<std::pair<uint64_t, uint32_t>> queue;
    queue.push({start, 0});
    while (!queue.empty()) {
        auto [node, hop] = queue.front();
        queue.pop();
        if (hop >= max_hops) continue;
        auto it = g.adjacency.find(node);
        if (it == g.adjacency.end()) continue;
        for (const NaiveEdge& e : it->second) {
            if (!types.count(e.type)) continue;
            // Counted after the type check but before the time and seen checks, so invisible edges
            // and edges to known nodes are included.
            ++r.edges_examined;
            if (!visible(e.valid_at, e.invalid_at, as_of)) {
                ++r.edges_filtered;
                continue;
            }
            // This must follow the visibility check: an invisible edge that marked its target as
            // seen would hide the node from a later visible edge.
            if (!seen.insert(e.neighbour).second) continue;
            r.rows.push_back({Rid(e.edge), Rid(e.neighbour), hop + 1});
            // Nodes at the last hop are reported but not queued. With max_hops 3, a node found
            // from hop 2 gets a row with hop 3 and is not expanded.
            if (hop + 1 < max_hops) queue.push({e.neighbour, hop + 1});
        }
    }
    return r;
}

const std::vector<std::string> kOneType = {"knows"};
// The edges have all started by this time, so only ended ones are filtered: a quarter have an end,
// and about half of those ends fall before it, roughly one edge in eight. With 8 outgoing edges
// per node on average and one type of four, a lookup matches about 2 edges before that filter.
const int64_t kAsOf = kT0 + kSpan;

void BM_Neighbours_ReadView(benchmark::State& state) {
    Graph& g = graph();
    std::mt19937_64 rng(5);
    uint64_t edges = 0;
    for (auto _ : state) {
        auto got = g.view->neighbours(Rid(1 + rng() % kNodes), kOneType, kAsOf, UINT64_MAX);
        edges += got.size();
        benchmark::DoNotOptimize(got.data());
    }
    state.counters["edges/s"] = benchmark::Counter(double(edges), benchmark::Counter::kIsRate);
}

void BM_Neighbours_NaiveLists(benchmark::State& state) {
    Graph& g = graph();
    std::mt19937_64 rng(5);
    uint64_t edges = 0;
    for (auto _ : state) {
        auto got = naive_neighbours(g, 1 + rng() % kNodes, kOneType, kAsOf);
        edges += got.size();
        benchmark::DoNotOptimize(got.data());
    }
    state.counters["edges/s"] = benchmark::Counter(double(edges), benchmark::Counter::kIsRate);
}

void BM_Walk3_ReadView(benchmark::State& state) {
    Graph& g = graph();
    std::mt19937_64 rng(6);
    uint64_t edges = 0;
    for (auto _ : state) {
        auto got = g.view->walk(Rid(1 + rng() % kNodes), kOneType, Direction::Outgoing, kAsOf, 1, 3, UINT64_MAX);
        // Walks differ in size with their start node, so the rate is per examined edge and not per
        // walk.
        edges += got.edges_examined;
        benchmark::DoNotOptimize(got.rows.data());
    }
    state.counters["edges/s"] = benchmark::Counter(double(edges), benchmark::Counter::kIsRate);
}

void BM_Walk3_ReadView_NodeTimes(benchmark::State& state) {
    Graph& g = graph();
    std::mt19937_64 rng(6);
    uint64_t edges = 0;
    for (auto _ : state) {
        auto got = g.view->walk(Rid(1 + rng() % kNodes), kOneType, Direction::Outgoing, kAsOf, 1, 3, UINT64_MAX,
                                &g.node_times);
        edges += got.edges_examined;
        benchmark::DoNotOptimize(got.rows.data());
    }
    state.counters["edges/s"] = benchmark::Counter(double(edges), benchmark::Counter::kIsRate);
}

void BM_Walk3_NaiveBfs(benchmark::State& state) {
    Graph& g = graph();
    std::mt19937_64 rng(6);
    uint64_t edges = 0;
    for (auto _ : state) {
        auto got = naive_walk(g, 1 + rng() % kNodes, kOneType, kAsOf, 3);
        edges += got.edges_examined;
        benchmark::DoNotOptimize(got.rows.data());
    }
    state.counters["edges/s"] = benchmark::Counter(double(edges), benchmark::Counter::kIsRate);
}

constexpr uint64_t kFreezeEdges = 1'000'000;

void BM_Freeze_1M(benchmark::State& state) {
    auto edges = make_edges(kFreezeEdges, 9);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new directory and view per iteration give each freeze the full million edges to work
        // on.
        orvanel::testing::TempDir dir;
        ReadView view(UINT64_MAX, dir.path() / "read-view");
        insert_all(view, edges);
        state.ResumeTiming();
        if (!view.freeze_deltas()) std::abort();
        state.PauseTiming();
        bytes = std::filesystem::file_size(dir.path() / "read-view" / "out-adjacency.bin") +
                std::filesystem::file_size(dir.path() / "read-view" / "in-adjacency.bin");
        state.ResumeTiming();
    }
    state.counters["file_bytes"] = double(bytes);
    state.counters["edges/s"] =
        benchmark::Counter(double(kFreezeEdges * state.iterations()), benchmark::Counter::kIsRate);
}

// The floor: per direction a stable sort of 1M 16-byte entries by (type, node) and a buffered
// sequential write of as many bytes as the freeze writes for that direction.
void BM_Freeze_1M_SortAndWriteBaseline(benchmark::State& state) {
    // The same count and seed as in BM_Freeze_1M, hence the same edges.
    auto edges = make_edges(kFreezeEdges, 9);
    // The freeze's files for these edges, measured once.
    uint64_t file_bytes[2];
    {
        orvanel::testing::TempDir dir;
        ReadView view(UINT64_MAX, dir.path() / "read-view");
        insert_all(view, edges);
        if (!view.freeze_deltas()) std::abort();
        file_bytes[0] = std::filesystem::file_size(dir.path() / "read-view" / "out-adjacency.bin");
        file_bytes[1] = std::filesystem::file_size(dir.path() / "read-view" / "in-adjacency.bin");
    }
    struct Entry {
        uint64_t key;
        uint64_t payload;
    };
    for (auto _ : state) {
        state.PauseTiming();
        orvanel::testing::TempDir dir;
        std::vector<Entry> entries[2];
        for (int d = 0; d < 2; ++d) {
            entries[d].reserve(edges.size());
            for (const BenchEdge& e : edges) {
                uint64_t node = d == 0 ? e.source : e.target;
                // The type sits above the node, so comparing one integer orders by type and then
                // by node. Type 2 and node 5 give 2 * 2^32 + 5 = 8,589,934,597. Node numbers up to
                // 250,000 leave the upper half free.
                entries[d].push_back({(uint64_t{e.type} << 32) | node, e.edge});
            }
        }
        state.ResumeTiming();
        for (int d = 0; d < 2; ++d) {
            std::stable_sort(entries[d].begin(), entries[d].end(),
                             [](const Entry& a, const Entry& b) { return a.key < b.key; });
            auto file = fs::File::open(dir.path() / ("baseline" + std::to_string(d)), fs::OpenMode::CreateTruncate);
            const uint8_t* src = reinterpret_cast<const uint8_t*>(entries[d].data());
            uint64_t src_bytes = entries[d].size() * sizeof(Entry);
            // 64 KiB writes straight from the sorted entries, wrapping round when the file is
            // larger.
            for (uint64_t off = 0; off < file_bytes[d];) {
                uint64_t at = off % src_bytes;
                // A write ends at 64 KiB, at the target size or at the end of the entries,
                // whichever comes first. With 16,000,000 source bytes, 244 full writes reach
                // offset 15,990,784; the next is at most 9,216 bytes, and the one after starts
                // again at the first entry.
                uint64_t n = std::min<uint64_t>({64 * 1024, file_bytes[d] - off, src_bytes - at});
                if (!file->write_all_at(std::span(src + at, n), off)) std::abort();
                off += n;
            }
            if (!file->close()) std::abort();
        }
    }
    state.counters["file_bytes"] = double(file_bytes[0] + file_bytes[1]);
    state.counters["edges/s"] =
        benchmark::Counter(double(kFreezeEdges * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Neighbours_ReadView);
BENCHMARK(BM_Neighbours_NaiveLists);
BENCHMARK(BM_Walk3_ReadView);
BENCHMARK(BM_Walk3_ReadView_NodeTimes);
BENCHMARK(BM_Walk3_NaiveBfs);
// The fixed count bounds the untimed work, as each iteration first inserts a million edges.
BENCHMARK(BM_Freeze_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Freeze_1M_SortAndWriteBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvanel::graph

BENCHMARK_MAIN();
