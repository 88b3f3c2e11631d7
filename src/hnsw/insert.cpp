// Insert: level draw, descent, linking with neighbour selection and back-links, then the
// node-log appends made outside the graph locks.
#include <algorithm>

#include "core/log.h"
#include "hnsw/distance.h"
#include "hnsw/graph.h"
#include "hnsw/workspace.h"

namespace orvanel::hnsw {

namespace {

// Indices into cands in CandLess order: sorted as packed (distance key, index) integers, then
// the rare runs of equal distance put in id order.
void sort_by_candidate(std::vector<uint32_t>& idx, const std::vector<Cand>& cands, Workspace& ws) {
    auto& keys = ws.sort_keys;
    keys.resize(idx.size());
    for (size_t i = 0; i < idx.size(); ++i) keys[i] = (uint64_t{order_key(cands[idx[i]].d)} << 32) | idx[i];
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) idx[i] = static_cast<uint32_t>(keys[i]);
    for (size_t i = 0; i < keys.size();) {
        size_t j = i + 1;
        while (j < keys.size() && (keys[j] >> 32) == (keys[i] >> 32)) ++j;
        if (j - i > 1) {
            std::sort(idx.begin() + i, idx.begin() + j,
                      [&](uint32_t a, uint32_t b) { return cands[a].id < cands[b].id; });
        }
        i = j;
    }
}

}  // namespace

// Keeps a candidate only when it is strictly nearer to the base than to every neighbour kept
// before it; fills free places with the nearest rejected ones. At level 0 the candidates' own
// level-0 neighbours join first, unless `extend` is false. The base's own slot is never a
// candidate.
void Hnsw::select_neighbours(uint32_t base, const float* base_vec, float base_norm, std::vector<Cand>& cands,
                             uint64_t cap, unsigned level, std::vector<uint32_t>& out, Workspace& ws,
                             bool extend) const {
    out.clear();
    if (base != kNoSlot) {
        std::erase_if(cands, [base](const Cand& c) { return c.slot == base; });
    }
    if (cands.empty() || cap == 0) return;

    if (level == 0 && extend) {
        ws.visited.begin(meta_.size());
        if (base != kNoSlot) ws.visited.set(base);
        for (const Cand& c : cands) ws.visited.set(c.slot);
        ws.ext.clear();
        size_t given = cands.size();
        for (size_t i = 0; i < given; ++i) {
            if (!present(cands[i].slot)) continue;
            for (uint32_t n : list(cands[i].slot, 0)) {
                if (!present(n) || ws.visited.test_and_set(n)) continue;
                ws.ext.push_back(n);
            }
        }
        ws.ext_d.resize(ws.ext.size());
        measure(base_vec, base_norm, ws.ext.data(), ws.ext.size(), ws.ext_d.data(), ws);
        for (size_t j = 0; j < ws.ext.size(); ++j) cands.push_back({ws.ext_d[j], ws.ext[j], meta_[ws.ext[j]].id});
    }

    // The walk in candidate order keeps c when d_c < distance(c, s) for every s kept before it.
    // Kept only grows, so the same comparisons run level by level: the first remaining candidate
    // is kept, then every later one is measured against it in one batch and stays only if it
    // passes. Each candidate meets exactly the kept neighbours it would meet in order. Only the
    // candidates that pass the nearest one need sorting.
    // Each candidate's vector (null when absent) and norm, looked up once for every level.
    const size_t n = cands.size();
    auto& crow = ws.cand_rows;
    auto& cnorm = ws.cand_norms;
    crow.resize(n);
    cnorm.resize(n);
    bool decode = !std::holds_alternative<std::monostate>(codec_);
    if (decode) ws.cand_block.resize(n * size_t{dims_});
    for (size_t i = 0; i < n; ++i) {
        uint32_t cs = cands[i].slot;
        if (!present(cs)) {
            crow[i] = nullptr;
            continue;
        }
        crow[i] = meta_[cs].enc == VectorEncoding::F32 ? &f32_rows_[size_t{cs} * dims_]
                                                       : vec(cs, ws.cand_block.data() + i * dims_);
        cnorm[i] = meta_[cs].norm;
    }
    auto& kept = ws.kept;
    kept.clear();
    auto& alive = ws.alive;
    ws.is_kept.assign(n, 0);
    size_t first = 0;
    for (size_t i = 1; i < n; ++i) {
        if (cand_less(cands[i], cands[first])) first = i;
    }
    alive.clear();
    alive.push_back(static_cast<uint32_t>(first));
    for (size_t i = 0; i < n; ++i) {
        if (i != first) alive.push_back(static_cast<uint32_t>(i));
    }
    bool sorted = false;
    bool euclidean = metric_ != kMetricCosine && metric_ != kMetricNegativeDot;
    while (!alive.empty()) {
        uint32_t k = alive.front();
        kept.push_back(cands[k]);
        ws.is_kept[k] = 1;
        if (kept.size() >= cap) break;
        if (!crow[k]) break;  // an empty vector: every later candidate is discarded
        ws.rows.clear();
        size_t live = 0;
        for (size_t i = 1; i < alive.size(); ++i) {
            uint32_t idx = alive[i];
            if (!crow[idx]) continue;
            alive[live++] = idx;
            ws.rows.push_back(crow[idx]);
        }
        alive.resize(live);
        ws.batch_d.resize(live);
        if (euclidean) {
            sq_diff_many(crow[k], ws.rows.data(), live, dims_, ws.batch_d.data());
        } else {
            dot_many(crow[k], ws.rows.data(), live, dims_, ws.batch_d.data());
        }
        size_t out_n = 0;
        for (size_t j = 0; j < live; ++j) {
            uint32_t idx = alive[j];
            float d = metric_ == kMetricCosine && cosine_needs_wide(cnorm[k], cnorm[idx])
                          ? cosine_wide(crow[k], crow[idx], dims_)
                          : finish_distance(metric_, ws.batch_d[j], cnorm[k], cnorm[idx]);
            alive[out_n] = idx;  // kept unless d_c >= d; a NaN passes (branch-free: unpredictable)
            out_n += !(cands[idx].d >= d);
        }
        alive.resize(out_n);
        if (!sorted) {
            sort_by_candidate(alive, cands, ws);
            sorted = true;
        }
    }
    // Free places go to the nearest discarded candidates.
    if (kept.size() < cap) {
        auto& discarded = ws.discarded;
        discarded.clear();
        for (size_t i = 0; i < cands.size(); ++i) {
            if (!ws.is_kept[i]) discarded.push_back(cands[i]);
        }
        size_t take = std::min<size_t>(cap - kept.size(), discarded.size());
        std::partial_sort(discarded.begin(), discarded.begin() + take, discarded.end(), CandLess{});
        kept.insert(kept.end(), discarded.begin(), discarded.begin() + take);
        std::sort(kept.begin(), kept.end(), CandLess{});
    }
    for (const Cand& c : kept) out.push_back(c.slot);
}

void Hnsw::back_link(uint32_t n, uint32_t x, unsigned level, uint64_t max_conn, Workspace& ws) {
    if (!present(n) || meta_[n].level < level) return;
    auto current = list(n, level);
    if (std::find(current.begin(), current.end(), x) == current.end()) list_push(n, level, x);
    current = list(n, level);
    if (current.size() <= max_conn) return;

    ws.list_copy.clear();
    for (uint32_t r : current) {
        if (present(r)) ws.list_copy.push_back(r);
    }
    ws.base_buf.resize(dims_);
    const float* nv = vec(n, ws.base_buf.data());
    ws.batch_d.resize(ws.list_copy.size());
    measure(nv, meta_[n].norm, ws.list_copy.data(), ws.list_copy.size(), ws.batch_d.data(), ws);
    ws.pairs.clear();
    for (size_t j = 0; j < ws.list_copy.size(); ++j) {
        ws.pairs.push_back({ws.batch_d[j], ws.list_copy[j], meta_[ws.list_copy[j]].id});
    }
    select_neighbours(n, nv, meta_[n].norm, ws.pairs, max_conn, level, ws.sel2, ws);
    list_assign(n, level, ws.sel2);
}

void Hnsw::insert(uint64_t id, const RecordHeader& header, std::vector<float> vector) {
    (void)insert_node(id, header, std::move(vector), false);
}

bool Hnsw::insert_if_absent(uint64_t id, const RecordHeader& header, std::vector<float> vector) {
    return insert_node(id, header, std::move(vector), true);
}

bool Hnsw::insert_live(uint64_t id, std::vector<float> vector, const LiveHeader& live) {
    return insert_node(id, RecordHeader{}, std::move(vector), true, &live);
}

bool Hnsw::insert_if_live(uint64_t id, std::vector<float> vector, const LiveHeader& live) {
    return insert_node(id, RecordHeader{}, std::move(vector), false, &live);
}

bool Hnsw::insert_node(uint64_t id, const RecordHeader& header, std::vector<float> vector, bool only_if_absent,
                       const LiveHeader* live) {
    if (vector.size() != dims_) {
        log::warn("orvanel::hnsw", "vector of the wrong length not indexed",
                  {{"id", id}, {"len", vector.size()}, {"dims", dims_}});
        return false;
    }
    // Held to the end: a compaction pass installs its mirror and then lists the live nodes, so
    // an insert must reach the mirror or be finished in this graph before that listing.
    SharedLock mirror_lock(mirror_mu_);
    // A checked insert reaches the mirror only once its check has passed, below.
    std::vector<float> mirrored;
    if (mirror_ && live) {
        mirrored = vector;
    } else if (mirror_) {
        mirror_->insert(id, header, vector);
    }
    uint8_t level = draw_level();
    float qnorm = metric_ == kMetricCosine ? vector_norm(vector.data(), dims_) : 0.0f;
    bool raw_stored = std::holds_alternative<std::monostate>(codec_);
    std::vector<float> raw;
    if (!raw_stored) raw = vector;  // linking measures from the exact values, not the code
    StoredVector stored = encode_vector(codec_, std::move(vector));

    Workspace& ws = workspace();
    UniqueLock nodes_lock(nodes_mu_);
    UniqueLock entry_lock(entry_mu_);
    if (only_if_absent) {
        uint32_t held = find_slot(id);
        if (held != kNoSlot && present(held)) return false;
    }
    RecordHeader kept = header;
    if (live) {
        std::optional<RecordHeader> current = (*live)(id);
        if (!current) return false;
        kept = *current;
        // Still under this graph's lock: a delete that follows marks this graph, then the mirror.
        if (mirror_) mirror_->insert(id, kept, std::move(mirrored));
    }
    uint32_t s = slot_for(id);
    std::vector<uint32_t> repaired;
    if (present(s)) {
        replace_locked(s, std::move(stored), kept, raw_stored ? nullptr : raw.data(), qnorm, repaired, ws);
    } else {
        put_node(s, std::move(stored), kept, level, false);
        link_locked(s, level, raw_stored ? &f32_rows_[size_t{s} * dims_] : raw.data(), qnorm, ws);
    }
    publish_view();

    // Persistence: copies taken under the graph locks, appended after they are released.
    SharedLock log_lock(log_mu_);
    std::shared_ptr<HnswNodeLog> log = node_log_;
    if (!log) return true;
    const uint64_t turn = take_append_turn();
    std::vector<HnswNode> touched;
    ws.visited.begin(meta_.size());
    copy_linked(s, touched, ws);
    for (uint32_t n : repaired) {
        if (!ws.visited.test_and_set(n)) touched.push_back(copy_node(n));
    }
    entry_lock.unlock();
    nodes_lock.unlock();
    append_copies(*log, touched, turn);
    return true;
}

void Hnsw::choose_neighbours(uint32_t s, uint8_t level, const float* q, float qnorm, Workspace& ws,
                             const std::function<void(unsigned, const std::vector<uint32_t>&)>& chosen) {
    const auto [entry_id, entry_level] = *entry_;
    ws.cur.assign(1, find_slot(entry_id));
    for (int l = entry_level; l > int{level}; --l) {
        layer_search(q, qnorm, ws.cur, 1, l, nullptr, ws.w, ws);
        ws.cur.clear();
        for (const Cand& c : ws.w) ws.cur.push_back(c.slot);
    }
    for (int l = std::min(level, entry_level); l >= 0; --l) {
        layer_search(q, qnorm, ws.cur, ef_construction_, l, nullptr, ws.w, ws);
        ws.cands.assign(ws.w.begin(), ws.w.end());
        select_neighbours(s, q, qnorm, ws.cands, m_, l, ws.sel, ws);
        chosen(static_cast<unsigned>(l), ws.sel);
        ws.cur.clear();
        for (const Cand& c : ws.w) ws.cur.push_back(c.slot);
    }
}

void Hnsw::link_locked(uint32_t s, uint8_t level, const float* q, float qnorm, Workspace& ws) {
    const uint64_t id = meta_[s].id;
    if (!entry_) {
        entry_.emplace(id, level);
        return;
    }
    const uint8_t entry_level = entry_->second;
    choose_neighbours(s, level, q, qnorm, ws, [&](unsigned l, const std::vector<uint32_t>& sel) REQUIRES(nodes_mu_) {
        for (uint32_t n : sel) {
            auto own = list(s, l);
            if (std::find(own.begin(), own.end(), n) == own.end()) list_push(s, l, n);
        }
        for (uint32_t n : sel) back_link(n, s, l, l == 0 ? m0_ : m_, ws);
    });
    if (level > entry_level) entry_.emplace(id, level);
}

// A node that takes a new vector keeps its level, so the entry point and its level stay as they
// are. Its new neighbours are found before anything changes: the old lists still lead through
// the node (it may be the entry point), and the node itself is never a candidate. Then the
// neighbours that listed it lose that link, which led to the old vector's place: each
// re-selects its list from what it held and the node's other old neighbours, so that the region
// stays linked among itself. Last the node takes its new vector and lists, with back-links.
void Hnsw::replace_locked(uint32_t s, StoredVector stored, const RecordHeader& header, const float* exact, float qnorm,
                          std::vector<uint32_t>& repaired, Workspace& ws) {
    const uint8_t level = meta_[s].level;
    const float* q = exact ? exact : stored.values.data();
    if (!entry_) {  // a present node always has an entry point; kept safe all the same
        put_node(s, std::move(stored), header, level, false);
        entry_.emplace(meta_[s].id, level);
        return;
    }
    const uint8_t entry_level = entry_->second;
    std::vector<std::vector<uint32_t>> chosen(size_t{level} + 1);
    choose_neighbours(s, level, q, qnorm, ws, [&](unsigned l, const std::vector<uint32_t>& sel) { chosen[l] = sel; });

    std::vector<uint32_t> old;
    std::vector<float> nbuf(dims_);
    for (unsigned l = 0; l <= level; ++l) {
        old.clear();
        for (uint32_t n : list(s, l)) {
            if (n != s && present(n) && meta_[n].level >= l && std::find(old.begin(), old.end(), n) == old.end())
                old.push_back(n);
        }
        const uint64_t max_conn = l == 0 ? m0_ : m_;
        for (uint32_t n : old) {
            auto own = list(n, l);
            if (std::find(own.begin(), own.end(), s) == own.end()) continue;
            ws.list_copy.clear();
            for (uint32_t r : own) {
                if (r != s && r != n && present(r)) ws.list_copy.push_back(r);
            }
            for (uint32_t r : old) {
                if (r != n && std::find(ws.list_copy.begin(), ws.list_copy.end(), r) == ws.list_copy.end())
                    ws.list_copy.push_back(r);
            }
            const float* nv = vec(n, nbuf.data());
            ws.batch_d.resize(ws.list_copy.size());
            measure(nv, meta_[n].norm, ws.list_copy.data(), ws.list_copy.size(), ws.batch_d.data(), ws);
            ws.pairs.clear();
            for (size_t j = 0; j < ws.list_copy.size(); ++j) {
                ws.pairs.push_back({ws.batch_d[j], ws.list_copy[j], meta_[ws.list_copy[j]].id});
            }
            select_neighbours(n, nv, meta_[n].norm, ws.pairs, max_conn, l, ws.sel2, ws, false);
            list_assign(n, l, ws.sel2);
            repaired.push_back(n);
        }
    }

    put_node(s, std::move(stored), header, level, false);
    for (unsigned l = 0; l <= level; ++l) {
        list_assign(s, l, chosen[l]);
        for (uint32_t n : chosen[l]) back_link(n, s, l, l == 0 ? m0_ : m_, ws);
    }
    // Never so in a graph built here (the entry level covers every node); kept safe all the same.
    if (level > entry_level) entry_.emplace(meta_[s].id, level);
}

void Hnsw::copy_linked(uint32_t s, std::vector<HnswNode>& out, Workspace& ws) const {
    if (!ws.visited.test_and_set(s)) out.push_back(copy_node(s));
    for (unsigned l = 0; l <= meta_[s].level; ++l) {
        for (uint32_t n : list(s, l)) {
            if (!present(n) || ws.visited.test_and_set(n)) continue;
            out.push_back(copy_node(n));
        }
    }
}

void Hnsw::append_copies(HnswNodeLog& log, std::span<const HnswNode> copies, std::optional<uint64_t> turn) {
    if (turn) {
        {
            Lock lock(turn_mu_);
            while (turns_served_ != *turn) turn_cv_.wait(turn_mu_);
            for (const HnswNode& node : copies) (void)log.append(node);
            ++turns_served_;
        }
        turn_cv_.notify_all();
    } else {
        for (const HnswNode& node : copies) (void)log.append(node);
    }
    if (log.needs_checkpoint() || log.take_dirty()) {
        ManifestView view = manifest_view();
        (void)log.write_manifest(view.entry_id, view.entry_level, view.count);
    }
}

}  // namespace orvanel::hnsw
