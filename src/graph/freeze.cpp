// The freeze of one direction: the snapshot's rows and the delta's edges are placed by a counting
// sort on (type, node) - each row holds the old snapshot's edges first, then the delta's in
// insertion order - then each type run takes the narrowest entry layout that holds it, and the
// runs are written to the adjacency file and mapped.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "core/bytes.h"
#include "graph/adjacency.h"
#include "graph/adjacency_file.h"

namespace orvanel::graph {
namespace {

uint64_t abs_diff(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

uint8_t width_for(uint64_t ticks) {
    if (ticks <= max_ticks(2)) return 2;
    if (ticks <= max_ticks(4)) return 4;
    return 8;
}

// One new run while it is packed: its entries in their wide form, in row order.
struct PackedRun {
    TypeRun run;
    const TypeRun* old = nullptr;
    HugePageVector<FrozenEdge> entries;
    absl::flat_hash_map<uint32_t, uint32_t> episode_index;
};

// Bases, ticks, widths and the episode dictionary of a run whose entries are in place.
void derive_run_fields(PackedRun& p) {
    TypeRun& run = p.run;
    const HugePageVector<FrozenEdge>& entries = p.entries;
    const FrozenEdge& first = entries.front();
    int64_t valid_min = first.valid_at, valid_max = first.valid_at;
    uint64_t valid_gcd = 0;
    bool any_closed = false;
    int64_t invalid_first = 0, invalid_min = 0, invalid_max = 0;
    uint64_t invalid_gcd = 0;
    uint64_t rid_high = first.edge.raw() >> 32;
    bool rid_mixed = false;
    uint16_t schema_min = first.schema_ver, schema_max = first.schema_ver;
    uint32_t last_episode = first.episode_id;
    p.episode_index.emplace(first.episode_id, 0);
    run.episode_dictionary.push_back(first.episode_id);
    for (const FrozenEdge& e : entries) {
        valid_min = std::min(valid_min, e.valid_at);
        valid_max = std::max(valid_max, e.valid_at);
        // The gcd of the distances to the first value equals the gcd of the distances to the least.
        if (valid_gcd != 1) valid_gcd = std::gcd(valid_gcd, abs_diff(e.valid_at, first.valid_at));
        rid_mixed |= (e.edge.raw() >> 32) != rid_high;
        schema_min = std::min(schema_min, e.schema_ver);
        schema_max = std::max(schema_max, e.schema_ver);
        if (e.episode_id != last_episode) {
            last_episode = e.episode_id;
            auto [it, inserted] =
                p.episode_index.try_emplace(e.episode_id, static_cast<uint32_t>(run.episode_dictionary.size()));
            if (inserted) run.episode_dictionary.push_back(e.episode_id);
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
    }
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
}

// Places every edge of the old snapshot and the taken delta into new runs, ascending type id.
Result<std::vector<PackedRun>> place(const CsrSnapshot& old, const EdgeDelta& taken, DenseNodeTable& nodes) {
    // Dense ids in insertion order: each edge's node, then its neighbour.
    uint64_t count = taken.entries();
    HugePageVector<uint32_t> node_ids(count), neighbour_ids(count);
    for (uint64_t i = 0; i < count; ++i) {
        const EdgeDelta::Slot& s = taken.slot(i);
        ORVANEL_ASSIGN(node_ids[i], nodes.assign(Rid(s.key.node)));
        ORVANEL_ASSIGN(neighbour_ids[i], nodes.assign(s.edge.neighbour));
    }
    const uint64_t n = nodes.size();

    std::vector<uint32_t> type_list;
    for (const TypeRun& run : old.runs) type_list.push_back(run.type_id);
    // Each type once: a delta of mixed types changes type at nearly every slot.
    absl::flat_hash_set<uint32_t> delta_types;
    uint32_t last_type = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t t = taken.slot(i).key.type_id;
        if ((i == 0 || t != last_type) && delta_types.insert(t).second) type_list.push_back(t);
        last_type = t;
    }
    std::sort(type_list.begin(), type_list.end());
    type_list.erase(std::unique(type_list.begin(), type_list.end()), type_list.end());
    absl::flat_hash_map<uint32_t, uint32_t> run_of;
    std::vector<PackedRun> runs(type_list.size());
    for (uint32_t k = 0; k < type_list.size(); ++k) {
        run_of[type_list[k]] = k;
        runs[k].run.type_id = type_list[k];
        runs[k].run.row_count = n;
    }
    for (const TypeRun& run : old.runs) runs[run_of[run.type_id]].old = &run;

    // Counting sort in place over each run's row_starts: count a row's edges in slot r + 1, sum
    // the counts up, use slot r as the row's next free place while placing (it ends up at the next
    // row's start), then shift the slots back by one.
    for (size_t k = 0; k < runs.size(); ++k) {
        runs[k].run.row_starts.assign(n + 1, 0);
        const TypeRun* o = runs[k].old;
        if (!o) continue;
        if (o->row_count > n) return fail(EngineError::codec("CSR source id outside dense node table"));
        for (uint64_t r = 0; r < o->row_count; ++r) {
            auto [b, e] = o->row(r);
            runs[k].run.row_starts[r + 1] = static_cast<uint32_t>(e - b);
        }
    }
    uint32_t cached_type = 0, cached_run = 0;
    bool cached = false;
    HugePageVector<uint32_t> slot_run(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t t = taken.slot(i).key.type_id;
        if (!cached || t != cached_type) {
            cached_type = t;
            cached_run = run_of[t];
            cached = true;
        }
        slot_run[i] = cached_run;
        uint32_t& slot = runs[cached_run].run.row_starts[node_ids[i] + 1];
        if (slot == UINT32_MAX) return fail(EngineError::codec("CSR source offset overflow"));
        ++slot;
    }
    for (PackedRun& p : runs) {
        std::vector<uint32_t>& starts = p.run.row_starts;
        for (uint64_t r = 1; r <= n; ++r) {
            if (starts[r] > UINT32_MAX - starts[r - 1]) return fail(EngineError::codec("CSR prefix offset overflow"));
            starts[r] += starts[r - 1];
        }
        p.run.entry_count = starts[n];
        p.entries.resize(starts[n]);
    }

    // Old rows first, then the delta in insertion order: each row keeps both orders.
    for (PackedRun& p : runs) {
        const TypeRun* o = p.old;
        if (!o) continue;
        RunReader reader = old.reader(*o);
        for (uint64_t r = 0; r < o->row_count; ++r) {
            auto [b, e] = o->row(r);
            uint32_t& at = p.run.row_starts[r];
            for (uint64_t i = b; i < e; ++i) p.entries[at++] = reader.entry(i);
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        const DeltaEdge& d = taken.slot(i).edge;
        PackedRun& p = runs[slot_run[i]];
        p.entries[p.run.row_starts[node_ids[i]]++] =
            FrozenEdge{d.edge, d.valid_at, d.invalid_at, neighbour_ids[i], d.episode_id, d.schema_ver, d.flags};
    }
    for (PackedRun& p : runs) {
        std::vector<uint32_t>& starts = p.run.row_starts;
        for (uint64_t r = n; r > 0; --r) starts[r] = starts[r - 1];
        starts[0] = 0;
    }

    uint64_t first_entry = 0;
    std::vector<PackedRun> packed;
    for (PackedRun& p : runs) {
        if (p.entries.empty()) continue;
        p.run.first_entry = first_entry;
        first_entry += p.run.entry_count;
        derive_run_fields(p);
        packed.push_back(std::move(p));
    }
    return packed;
}

Status write_file(std::vector<PackedRun>& runs, uint64_t total, const fs::Path& path) {
    ORVANEL_TRY(fs::create_dirs(path.parent_path()));
    fs::Path tmp = adjacency_tmp_path(path);
    ORVANEL_ASSIGN(AdjacencyWriter w, AdjacencyWriter::create(tmp));
    ORVANEL_TRY(w.write(encode_adjacency_header(static_cast<uint32_t>(runs.size()), total)));
    for (PackedRun& p : runs) {
        TypeRun& run = p.run;
        ORVANEL_TRY(w.pad_to(16));
        run.entries_offset = w.offset();
        uint32_t stride = run.layout.stride();
        uint32_t last_episode = p.entries.front().episode_id;
        uint32_t last_index = p.episode_index.at(last_episode);
        for (const FrozenEdge& e : p.entries) {
            if (e.episode_id != last_episode) {
                auto it = p.episode_index.find(e.episode_id);
                if (it == p.episode_index.end()) {
                    return fail(EngineError::codec("episode id missing from run dict at encode time"));
                }
                last_episode = e.episode_id;
                last_index = it->second;
            }
            ORVANEL_ASSIGN(uint8_t * out, w.claim(stride));
            ORVANEL_TRY(encode_adj_entry(run, e, last_index, out));
        }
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

Status pack(DirectionState& dir, DenseNodeTable& nodes, const EdgeDelta& taken) REQUIRES(dir.csr_mu) {
    CsrSnapshot& csr = dir.csr;
    ORVANEL_ASSIGN(std::vector<PackedRun> packed, place(csr, taken, nodes));
    uint64_t total = packed.empty() ? 0 : packed.back().run.first_entry + packed.back().run.entry_count;
    std::optional<fs::Mapping> mapping;
    if (csr.path) {
        ORVANEL_TRY(write_file(packed, total, *csr.path));
        ORVANEL_ASSIGN(mapping, map_file(*csr.path));
    }
    std::vector<TypeRun> runs;
    runs.reserve(packed.size());
    for (PackedRun& p : packed) {
        // A mapped snapshot keeps only the file form of its entries.
        if (!csr.path) p.run.entries = std::move(p.entries);
        runs.push_back(std::move(p.run));
    }
    csr.runs = std::move(runs);
    csr.total_entries = total;
    csr.mapping = std::move(mapping);
    return {};
}

}  // namespace

Status Adjacency::freeze_direction(DirectionState& dir) {
    EdgeDelta taken;
    {
        Lock lock(dir.delta_mu);
        if (dir.delta.empty()) {
            dir.delta_entries.store(0, std::memory_order_relaxed);
            return {};
        }
        taken = dir.delta.take();
        dir.delta_entries.store(0, std::memory_order_relaxed);
    }
    Status status;
    {
        Lock csr_lock(dir.csr_mu);
        status = pack(dir, nodes_, taken);
    }
    if (!status) {
        Lock lock(dir.delta_mu);
        dir.delta.put_back(std::move(taken));
        dir.delta_entries.store(dir.delta.entries(), std::memory_order_relaxed);
    }
    return status;
}

}  // namespace orvanel::graph
