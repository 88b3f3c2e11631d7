// The freeze of one direction: merge the snapshot's rows with the delta's groups by (type, node),
// pack one run per type with the narrowest entry layout that holds it, write and map the file.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <string>

#include "core/bytes.h"
#include "graph/adjacency_file.h"
#include "graph/direction.h"

namespace orvanel::graph {
namespace {

// A delta group after its nodes got dense ids; `neighbours` indexes the freeze's neighbour-id list.
// A row of the old snapshot travels in the same shape: no edges, `neighbours` its first entry.
struct DeltaGroup {
    uint32_t type_id;
    uint32_t node;
    const DeltaEdge* edges;
    uint64_t count;
    uint64_t neighbours;
};

// What the new snapshot's run of one type is made of.
struct RunPlan {
    const TypeRun* old = nullptr;
    size_t delta_begin = 0;
    size_t delta_end = 0;
    TypeRun run;
    absl::flat_hash_map<uint32_t, uint32_t> episode_index;
};

uint64_t abs_diff(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

class Freeze {
public:
    Freeze(const CsrSnapshot& old, const std::vector<uint32_t>& neighbour_ids, std::vector<DeltaGroup>& groups,
           uint64_t node_count)
        : old_(old), neighbour_ids_(neighbour_ids), groups_(groups), n_(node_count) {}

    // Plans and sizes every run (first pass over all entries).
    Status plan() {
        std::sort(groups_.begin(), groups_.end(), [](const DeltaGroup& a, const DeltaGroup& b) {
            return a.type_id != b.type_id ? a.type_id < b.type_id : a.node < b.node;
        });
        size_t oi = 0, gi = 0;
        while (oi < old_.runs.size() || gi < groups_.size()) {
            uint32_t type = UINT32_MAX;
            if (oi < old_.runs.size()) type = old_.runs[oi].type_id;
            if (gi < groups_.size()) type = std::min(type, groups_[gi].type_id);
            RunPlan plan;
            plan.run.type_id = type;
            if (oi < old_.runs.size() && old_.runs[oi].type_id == type) plan.old = &old_.runs[oi++];
            plan.delta_begin = gi;
            while (gi < groups_.size() && groups_[gi].type_id == type) ++gi;
            plan.delta_end = gi;
            ORVANEL_TRY(size_run(plan));
            if (plan.run.entry_count == 0) continue;
            if (total_ > UINT64_MAX - plan.run.entry_count) return fail(EngineError::codec("CSR entry start overflow"));
            plan.run.first_entry = total_;
            total_ += plan.run.entry_count;
            plans_.push_back(std::move(plan));
        }
        return {};
    }

    uint64_t total() const { return total_; }
    std::vector<RunPlan>& plans() { return plans_; }

    // Second pass: hands each entry of the run, in row order, to emit(edge, episode index).
    template <typename Emit>
    Status fill(RunPlan& plan, Emit&& emit) {
        uint32_t last_episode = 0, last_index = 0;
        bool have_last = false;
        return for_each_entry(plan, [&](const FrozenEdge& e) -> Status {
            if (!have_last || e.episode_id != last_episode) {
                auto it = plan.episode_index.find(e.episode_id);
                if (it == plan.episode_index.end()) {
                    return fail(EngineError::codec("episode id missing from run dict at encode time"));
                }
                last_episode = e.episode_id;
                last_index = it->second;
                have_last = true;
            }
            return emit(e, last_index);
        });
    }

private:
    // Calls row(node, old-row?, begin, count) for the run's rows in node order, the old snapshot's
    // row ahead of the delta group of the same node.
    template <typename Row>
    Status for_each_row(const RunPlan& plan, Row&& row) {
        size_t gi = plan.delta_begin;
        uint64_t old_rows = plan.old ? plan.old->row_count : 0;
        for (uint64_t r = 0; r < old_rows; ++r) {
            auto [b, e] = plan.old->row(r);
            if (b == e) continue;
            while (gi < plan.delta_end && groups_[gi].node < r) ORVANEL_TRY(row(groups_[gi++], nullptr));
            ORVANEL_TRY(row_old(r, b, e, row));
            while (gi < plan.delta_end && groups_[gi].node == r) ORVANEL_TRY(row(groups_[gi++], nullptr));
        }
        while (gi < plan.delta_end) ORVANEL_TRY(row(groups_[gi++], nullptr));
        return {};
    }
    template <typename Row>
    Status row_old(uint64_t r, uint64_t b, uint64_t e, Row& row) {
        DeltaGroup g{0, static_cast<uint32_t>(r), nullptr, e - b, b};
        return row(g, &g);
    }

    // Calls fn(FrozenEdge) for each entry of the run in row order.
    template <typename Fn>
    Status for_each_entry(const RunPlan& plan, Fn&& fn) {
        std::optional<RunReader> reader;
        if (plan.old) reader.emplace(old_.reader(*plan.old));
        return for_each_row(plan, [&](const DeltaGroup& g, const DeltaGroup* old_row) -> Status {
            if (old_row) {
                for (uint64_t i = g.neighbours; i < g.neighbours + g.count; ++i) ORVANEL_TRY(fn(reader->entry(i)));
                return {};
            }
            for (uint64_t k = 0; k < g.count; ++k) {
                const DeltaEdge& d = g.edges[k];
                FrozenEdge e{d.edge, d.valid_at, d.invalid_at, neighbour_ids_[g.neighbours + k],
                             d.episode_id, d.schema_ver, d.flags};
                ORVANEL_TRY(fn(e));
            }
            return {};
        });
    }

    Status size_run(RunPlan& plan) {
        TypeRun& run = plan.run;
        run.row_count = n_;
        run.row_starts.assign(n_ + 1, 0);
        ORVANEL_TRY(for_each_row(plan, [&](const DeltaGroup& g, const DeltaGroup*) -> Status {
            if (g.node >= n_) return fail(EngineError::codec("CSR source id outside dense node table"));
            if (g.count > UINT32_MAX) return fail(EngineError::codec("CSR source edge count exceeded u32"));
            uint32_t& slot = run.row_starts[g.node + 1];
            if (slot > UINT32_MAX - g.count) return fail(EngineError::codec("CSR source offset overflow"));
            slot += static_cast<uint32_t>(g.count);
            return {};
        }));
        for (uint64_t i = 1; i <= n_; ++i) {
            if (run.row_starts[i] > UINT32_MAX - run.row_starts[i - 1]) {
                return fail(EngineError::codec("CSR prefix offset overflow"));
            }
            run.row_starts[i] += run.row_starts[i - 1];
        }
        run.entry_count = run.row_starts[n_];
        if (run.entry_count == 0) return {};

        bool first = true;
        int64_t valid_first = 0, valid_min = 0, valid_max = 0;
        uint64_t valid_gcd = 0;
        bool any_closed = false;
        int64_t invalid_first = 0, invalid_min = 0, invalid_max = 0;
        uint64_t invalid_gcd = 0;
        uint64_t rid_high = 0;
        bool rid_mixed = false;
        uint16_t schema_min = 0, schema_max = 0;
        uint32_t last_episode = 0;
        ORVANEL_TRY(for_each_entry(plan, [&](const FrozenEdge& e) -> Status {
            uint64_t high = e.edge.raw() >> 32;
            if (first) {
                valid_first = valid_min = valid_max = e.valid_at;
                rid_high = high;
                schema_min = schema_max = e.schema_ver;
                last_episode = e.episode_id;
                plan.episode_index.emplace(e.episode_id, 0);
                run.episode_dictionary.push_back(e.episode_id);
                first = false;
            } else {
                valid_min = std::min(valid_min, e.valid_at);
                valid_max = std::max(valid_max, e.valid_at);
                if (valid_gcd != 1) valid_gcd = std::gcd(valid_gcd, abs_diff(e.valid_at, valid_first));
                rid_mixed |= high != rid_high;
                schema_min = std::min(schema_min, e.schema_ver);
                schema_max = std::max(schema_max, e.schema_ver);
                if (e.episode_id != last_episode) {
                    last_episode = e.episode_id;
                    auto [it, inserted] = plan.episode_index.try_emplace(
                        e.episode_id, static_cast<uint32_t>(run.episode_dictionary.size()));
                    if (inserted) run.episode_dictionary.push_back(e.episode_id);
                }
            }
            if (e.invalid_at != kOpenInvalidAt) {
                if (!any_closed) {
                    invalid_first = invalid_min = invalid_max = e.invalid_at;
                    any_closed = true;
                } else {
                    invalid_min = std::min(invalid_min, e.invalid_at);
                    invalid_max = std::max(invalid_max, e.invalid_at);
                    if (invalid_gcd != 1) invalid_gcd = std::gcd(invalid_gcd, abs_diff(e.invalid_at, invalid_first));
                }
            }
            return {};
        }));

        // The gcd of the distances to the first value equals the gcd of the distances to the least.
        run.max_valid_at = valid_max;
        run.valid_base = valid_min;
        run.valid_tick = valid_gcd == 0 ? 1 : valid_gcd;
        run.layout.valid_width = width_for(abs_diff(valid_max, valid_min) / run.valid_tick);
        if (any_closed) {
            run.min_invalid_at = invalid_min;
            run.invalid_base = invalid_min;
            run.invalid_tick = invalid_gcd == 0 ? 1 : invalid_gcd;
            run.layout.invalid_width = width_for(abs_diff(invalid_max, invalid_min) / run.invalid_tick);
        }
        if (rid_mixed) {
            run.layout.rid_width = 8;
        } else {
            run.rid_high = static_cast<uint32_t>(rid_high);
        }
        run.schema_base = schema_min;
        run.layout.schema_width = schema_max - schema_min > 255 ? 2 : 1;
        run.layout.episode_width = run.episode_dictionary.size() > 65535 ? 4 : 2;
        run.dictionary_len = static_cast<uint32_t>(run.episode_dictionary.size());
        return {};
    }

    static uint8_t width_for(uint64_t ticks) {
        if (ticks <= max_ticks(2)) return 2;
        if (ticks <= max_ticks(4)) return 4;
        return 8;
    }

    const CsrSnapshot& old_;
    const std::vector<uint32_t>& neighbour_ids_;
    std::vector<DeltaGroup>& groups_;
    uint64_t n_;
    uint64_t total_ = 0;
    std::vector<RunPlan> plans_;
};

Status write_file(Freeze& freeze, const fs::Path& path) {
    ORVANEL_TRY(fs::create_dirs(path.parent_path()));
    fs::Path tmp = adjacency_tmp_path(path);
    ORVANEL_ASSIGN(AdjacencyWriter w, AdjacencyWriter::create(tmp));
    auto& plans = freeze.plans();
    ORVANEL_TRY(w.write(encode_adjacency_header(static_cast<uint32_t>(plans.size()), freeze.total())));
    for (RunPlan& plan : plans) {
        TypeRun& run = plan.run;
        ORVANEL_TRY(w.pad_to(16));
        run.entries_offset = w.offset();
        uint32_t stride = run.layout.stride();
        ORVANEL_TRY(freeze.fill(plan, [&](const FrozenEdge& e, uint32_t episode_index) -> Status {
            ORVANEL_ASSIGN(uint8_t * out, w.claim(stride));
            return encode_adj_entry(run, e, episode_index, out);
        }));
        run.dictionary_offset = w.offset();
        std::vector<uint8_t> dict;
        dict.reserve(run.episode_dictionary.size() * 4);
        for (uint32_t id : run.episode_dictionary) put_u32(dict, id);
        ORVANEL_TRY(w.write(dict));
    }
    ORVANEL_TRY(w.finish());
    return fs::rename_path(tmp, path);
}

Result<fs::Mapping> map_file(const fs::Path& path) {
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, file.size());
    ORVANEL_ASSIGN(fs::Mapping mapping, fs::Mapping::map(file, size, false));
    ORVANEL_TRY(file.close());
    return mapping;
}

void restore(DirectionState& dir, EdgeDelta::Groups taken) {
    std::unique_lock lock(dir.delta_mu);
    dir.delta.put_back(std::move(taken));
    dir.delta_entries.store(dir.delta.entries(), std::memory_order_relaxed);
}

Status pack(DirectionState& dir, DenseNodeTable& nodes, const EdgeDelta::Groups& taken) {
    std::vector<uint32_t> neighbour_ids;
    std::vector<DeltaGroup> groups;
    groups.reserve(taken.size());
    for (const auto& [key, edges] : taken) {
        if (edges.empty()) continue;
        ORVANEL_ASSIGN(uint32_t node, nodes.assign(Rid(key.node)));
        groups.push_back({key.type_id, node, edges.data(), edges.size(), neighbour_ids.size()});
        for (const DeltaEdge& e : edges) {
            ORVANEL_ASSIGN(uint32_t id, nodes.assign(e.neighbour));
            neighbour_ids.push_back(id);
        }
    }
    Freeze freeze(dir.csr, neighbour_ids, groups, nodes.size());
    ORVANEL_TRY(freeze.plan());

    CsrSnapshot& csr = dir.csr;
    if (!csr.path) {
        for (RunPlan& plan : freeze.plans()) {
            plan.run.entries.reserve(plan.run.entry_count);
            ORVANEL_TRY(freeze.fill(plan, [&](const FrozenEdge& e, uint32_t) -> Status {
                plan.run.entries.push_back(e);
                return {};
            }));
        }
        std::vector<TypeRun> runs;
        for (RunPlan& plan : freeze.plans()) runs.push_back(std::move(plan.run));
        csr.runs = std::move(runs);
        csr.total_entries = freeze.total();
        csr.mapping.reset();
        return {};
    }
    ORVANEL_TRY(write_file(freeze, *csr.path));
    ORVANEL_ASSIGN(fs::Mapping mapping, map_file(*csr.path));
    std::vector<TypeRun> runs;
    for (RunPlan& plan : freeze.plans()) runs.push_back(std::move(plan.run));
    csr.runs = std::move(runs);
    csr.total_entries = freeze.total();
    csr.mapping = std::move(mapping);
    return {};
}

}  // namespace

Status build_read_view_csr(DirectionState& dir, DenseNodeTable& nodes) {
    EdgeDelta::Groups taken;
    {
        std::unique_lock lock(dir.delta_mu);
        if (dir.delta.empty()) {
            dir.delta_entries.store(0, std::memory_order_relaxed);
            return {};
        }
        taken = dir.delta.take();
        dir.delta_entries.store(0, std::memory_order_relaxed);
    }
    std::unique_lock csr_lock(dir.csr_mu);
    Status status = pack(dir, nodes, taken);
    csr_lock.unlock();
    if (!status) restore(dir, std::move(taken));
    return status;
}

}  // namespace orvanel::graph
