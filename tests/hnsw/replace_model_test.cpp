// The vector index against a brute-force model over random mixes of the writes the engine makes:
// creates, a blob's vector replaced by an update, withdrawn (its body no longer a vector) and
// given back, deletes, re-timings, embeddings attached and replaced; with graph compactions (one
// of them running beside the writes), node-log rewrites, clean restarts and kills in between.
// Every live vector must stay its own nearest hit, a search for as many hits as there are live
// vectors must return exactly them, and a deleted, withdrawn or retired vector never comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/sanitizers.h"
#include "persistence_fixture.h"

namespace orvanel::hnsw {
namespace {

using testing::DbFolder;
using testing::header_for;

constexpr uint16_t kDims = 16;

struct Rec {
    RecordHeader header;
    std::optional<std::vector<float>> vector;  // what the index should hold for it
    std::vector<uint8_t> body;                 // a blob's stored body: its vector or a label
    bool deleted = false;
};

class Model {
public:
    explicit Model(uint32_t seed) : rng_(seed) {}

    std::vector<float> random_vector() {
        // Clustered: neighbours that lie close together make the links matter.
        std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.2f);
        if (centres_.empty()) {
            centres_.assign(24, std::vector<float>(kDims));
            for (auto& c : centres_) {
                for (float& x : c) x = wide(rng_);
            }
        }
        const auto& c = centres_[rng_() % centres_.size()];
        std::vector<float> v(kDims);
        for (size_t d = 0; d < kDims; ++d) v[d] = c[d] + narrow(rng_);
        return v;
    }

    static std::vector<uint8_t> body_of(const std::vector<float>& v) {
        std::vector<uint8_t> out;
        for (float x : v) put_f32(out, x);
        return out;
    }

    // One random write, applied to the index as the engine applies it, and to the model.
    void step(AnnIndex& index) {
        Hnsw& g = *index.hnsw();
        const unsigned roll = rng_() % 100;
        if (roll < 40 || recs_.size() < 50) {
            uint64_t id = next_id_++;
            Rec r{header_for(id, ++clock_), random_vector(), {}, false};
            r.body = body_of(*r.vector);
            g.insert(id, r.header, *r.vector);
            recs_[id] = std::move(r);
            return;
        }
        if (roll < 48) {  // an embedding attached to a node record, new or holding one already
            uint64_t id = (roll < 45 || nodes_.empty()) ? next_id_++ : pick(nodes_);
            if (!recs_.contains(id)) {
                RecordHeader h = header_for(id, ++clock_);
                h.kind = RecordKind::Node;
                recs_[id] = Rec{h, std::nullopt, {}, false};
                nodes_.push_back(id);
            }
            Rec& r = recs_[id];
            if (r.deleted) return;
            r.vector = random_vector();
            const Rec* held = &r;
            ASSERT_TRUE(g.insert_if_live(id, *r.vector, [held](uint64_t) { return std::optional(held->header); }));
            unsynced_ = true;
            return;
        }
        uint64_t id = pick_blob();
        if (id == 0) return;
        Rec& r = recs_[id];
        if (roll < 75) {  // an update to a new vector (back into the search when withdrawn)
            r.header.valid_at = ++clock_;
            r.vector = random_vector();
            r.body = body_of(*r.vector);
            g.insert(id, r.header, *r.vector);
            unsynced_ = true;
        } else if (roll < 83) {  // an update to a body that is no vector
            r.header.valid_at = ++clock_;
            r.vector.reset();
            r.body = {'l', 'a', 'b', 'e', 'l'};
            g.withdraw(id);
            unsynced_ = true;
        } else if (roll < 97) {
            if (roll % 4 == 0 && !nodes_.empty()) id = pick(nodes_);  // a record with an embedding
            recs_[id].deleted = true;
            g.delete_node(id);
        } else {  // tombstoned at a time: the record stays, searches of the latest state skip it
            r.header.invalid_at = ++clock_;
            g.set_header(id, r.header);
        }
    }

    // What the engine does before a reply acknowledges a vector that no body holds.
    void sync_if_needed(AnnIndex& index) {
        if (!unsynced_) return;
        ASSERT_TRUE(index.sync_node_log());
        unsynced_ = false;
    }

    LiveHeader live() const {
        return [this](uint64_t id) -> std::optional<RecordHeader> {
            auto it = recs_.find(id);
            if (it == recs_.end() || it->second.deleted) return std::nullopt;
            return it->second.header;
        };
    }

    // The open's refill of blobs that the restored graph lacks, from their bodies.
    void refill(AnnIndex& index) const {
        std::vector<VectorBlobRecord> blobs;
        for (const auto& [id, r] : recs_) {
            if (!r.deleted && r.header.kind == RecordKind::VectorBlob) blobs.push_back({id, r.header, r.body});
        }
        index.insert_missing(blobs, live());
    }

    // Live vectors: present, not deleted, visible in the latest state.
    std::map<uint64_t, const std::vector<float>*> expected() const {
        std::map<uint64_t, const std::vector<float>*> out;
        for (const auto& [id, r] : recs_) {
            if (!r.deleted && r.vector && r.header.invalid_at == kOpenInvalidAt) out[id] = &*r.vector;
        }
        return out;
    }

    // The three promises, and recall@10 of random queries against brute force.
    void check(const AnnIndex& index, const std::string& when) {
        const Hnsw& g = *index.hnsw();
        const auto want = expected();
        const SearchFilter latest{};
        size_t own_top = 0;
        for (const auto& [id, v] : want) {
            auto hits = g.search(*v, 1, latest);
            own_top += !hits.empty() && hits[0].id == id;
        }
        EXPECT_GE(own_top * 100, want.size() * 99) << when << ": own top-1 " << own_top << " of " << want.size();

        std::set<uint64_t> all;
        const std::vector<float> probe = random_vector();
        for (const AnnHit& h : g.search(probe, want.size() + 10, latest)) all.insert(h.id);
        size_t missing = 0, unwanted = 0;
        for (const auto& [id, v] : want) missing += !all.contains(id);
        for (uint64_t id : all) unwanted += !want.contains(id);
        EXPECT_EQ(missing, 0u) << when << ": live vectors out of reach, of " << want.size();
        EXPECT_EQ(unwanted, 0u) << when << ": deleted, withdrawn or retired vectors returned";

        size_t found = 0, asked = 0;
        for (int q = 0; q < 50 && want.size() >= 10; ++q) {
            std::vector<float> query = random_vector();
            std::vector<std::pair<float, uint64_t>> exact;
            for (const auto& [id, v] : want) exact.push_back({distance(kMetricCosine, query, *v), id});
            std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
            std::set<uint64_t> got;
            for (const AnnHit& h : g.search(query, 10, latest)) got.insert(h.id);
            for (int i = 0; i < 10; ++i) found += got.contains(exact[i].second);
            asked += 10;
        }
        EXPECT_GE(found * 100, asked * 90) << when << ": recall@10 " << found << " of " << asked;
    }

private:
    uint64_t pick(const std::vector<uint64_t>& ids) { return ids[rng_() % ids.size()]; }
    // A random blob that is not deleted (its vector replaced, withdrawn or neither); 0 when
    // none turns up.
    uint64_t pick_blob() {
        for (int tries = 0; tries < 20; ++tries) {
            auto it = recs_.lower_bound(1 + rng_() % (next_id_ - 1));
            if (it == recs_.end()) continue;
            if (!it->second.deleted && it->second.header.kind == RecordKind::VectorBlob) return it->first;
        }
        return 0;
    }

    std::mt19937 rng_;
    std::vector<std::vector<float>> centres_;
    std::map<uint64_t, Rec> recs_;
    std::vector<uint64_t> nodes_;
    uint64_t next_id_ = 1;
    int64_t clock_ = 0;
    bool unsynced_ = false;
};

std::shared_ptr<AnnIndex> open_index(DbFolder& db, const Model& model) {
    auto index = build_ann_index(kDims, db.indexes, HnswCodecKind::Int8);
    PersistenceOutcome out = index->open_persistence(db.pages, db.indexes, model.live());
    EXPECT_TRUE(out.restored) << out.reason;
    if (!out.restored) {
        EXPECT_TRUE(index->attach_persistence(db.pages, db.indexes));
    }
    model.refill(*index);
    return index;
}

TEST(VectorIndexModel, RandomWritesKeepEveryLiveVectorFoundAcrossCompactionsAndRestarts) {
    // The passes beside the writes run in a thread of their own, so each run builds another
    // graph; the third case fixes them at every 27th write, a graph whose restart after a kill
    // once left 46 of 1,677 live vectors short of their own top hit (the nodes left out at the
    // open, deleted since, had led searches to them).
    struct Case {
        uint32_t seed;
        int pass_every;     // 0: passes in a thread beside the writes
        int percent = 100;  // of the writes of each step below
    };
#ifdef ORVANEL_ADDRESS_SANITIZER
    // A case takes minutes under the sanitizer at full size: the fixed interleaving alone, over
    // 30% of the writes of each step, which shows the same fault on every run (a restore that did
    // not relink around the nodes it left out found 433 of 696 live vectors their own top hit
    // after the last kill) through the same passes, restarts and kills.
    const std::vector<Case> cases = {{1, 27, 30}};
#else
    const std::vector<Case> cases = {{1, 0}, {2, 0}, {1, 27}};
#endif
    for (const auto [seed, pass_every, percent] : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "seed " << seed << ", pass every " << pass_every << ", writes " << percent << "%");
        DbFolder db;
        Model model(seed);
        auto index = build_ann_index(kDims, db.indexes, HnswCodecKind::Int8);
        ASSERT_TRUE(index->attach_persistence(db.pages, db.indexes));
        std::vector<std::shared_ptr<AnnIndex>> stopped;  // a killed index's pages are never flushed
        auto run = [&](int steps, int pass_every = 0) {
            steps = steps * percent / 100;
            for (int i = 0; i < steps; ++i) {
                model.step(*index);
                if (i % 50 == 0) model.sync_if_needed(*index);
                if (pass_every > 0 && i % pass_every == pass_every - 1) index->compactor()->compact_once();
            }
            model.sync_if_needed(*index);
        };

        run(2500);
        model.check(*index, "running");
        index->compactor()->compact_once();
        model.check(*index, "after a graph compaction");

        // A compaction pass beside the writes: replaces and withdrawals reach its mirror.
        if (pass_every > 0) {
            run(1500, pass_every);
        } else {
            std::atomic<bool> writing{true};
            std::thread compactor([&] {
                while (writing) index->compactor()->compact_once();
            });
            run(1500);
            writing = false;
            compactor.join();
        }
        model.check(*index, "after compactions beside the writes");

        ASSERT_TRUE(index->sync_node_log());
        ASSERT_TRUE(index->compact_node_log(NodeLogBound{0, 0}));
        db.restart();  // a clean stop
        stopped.push_back(std::exchange(index, open_index(db, model)));
        model.check(*index, "after a clean restart");

        run(1500);
        ASSERT_TRUE(index->compact_node_log(NodeLogBound{0, 0}));
        run(500);
        model.check(*index, "after a node-log rewrite");
        db.kill();
        stopped.push_back(std::exchange(index, open_index(db, model)));
        model.check(*index, "after a kill");

        run(1500);
        index->compactor()->compact_once();
        db.kill();
        stopped.push_back(std::exchange(index, open_index(db, model)));
        model.check(*index, "after a compaction and a kill");
    }
}

}  // namespace
}  // namespace orvanel::hnsw
