// Vector search, bulk vector-blob creates, vector-blob deletes and embedding attachment.
#include "engine/file/ops/vector_ops.h"

#include <bit>
#include <chrono>
#include <limits>
#include <string>

#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/recovery/vector_recovery.h"
#include "engine/file/upkeep/log_bounds.h"
#include "hnsw/ann_index.h"
#include "hnsw/graph.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

std::vector<AnnHit> ann_search(const Database& db, std::span<const float> query, uint32_t k, int64_t as_of) {
    if (!db.ann || query.size() != db.ann->dims()) return {};
    const hnsw::SearchFilter visible{.predicate = {}, .as_of = as_of};
    return db.ann->hnsw()->search(query, k, visible);
}

namespace {

// Whether the record alone gives the item's indexing back, as the open's refill reads a blob's
// body: its vector is the body's, or neither is one of the index's dimensions. Only the node
// log keeps any other item's vector.
bool body_gives_vector(std::span<const uint8_t> body, const std::vector<float>& vector, uint16_t dims) {
    std::optional<std::vector<float>> from_body = hnsw::vector_from_body(body, dims);
    if (vector.size() != dims) return !from_body;
    if (!from_body) return false;
    for (size_t i = 0; i < dims; ++i) {
        if (std::bit_cast<uint32_t>((*from_body)[i]) != std::bit_cast<uint32_t>(vector[i])) return false;
    }
    return true;
}

// Blobs whose vectors only the node log will hold. A crash must never leave such a record without
// its vector, nor a refused call any record: the records are written deleted (seen by no call,
// counted by none), the vectors are indexed and made durable, and only then does a second log
// transaction make the records live and count them. Until then their nodes carry an end before
// every time, so no search returns a record that is not live yet (they still route searches);
// once the records are live the nodes take their records' headers. A failure before that takes
// the vectors back out of the index; the deleted records stay unseen, as after a crash at any
// point before.
Result<std::vector<Rid>> write_blobs_after_their_vectors(Database& db, std::vector<PendingWrite> writes,
                                                         std::span<const std::vector<float>> vectors) {
    std::vector<store::RawRecord> records;
    records.reserve(writes.size());
    for (PendingWrite& w : writes) {
        RecordHeader header = new_record_header(w.header);
        header.flags |= kFlagDeleted;
        records.push_back({header, std::move(w.body)});
    }
    std::vector<Rid> rids;
    // Deleted on disk but never live: no other write may reach them until they are live.
    UnseenRecords::Hold unseen(db.unseen);
    {
        store::CommitGate::Shared hold(db.records->gate());
        ORVANEL_ASSIGN(rids, db.records->write_batch(hold, records, kEngineWriter, 0, [&](std::span<const Rid> ids) {
            unseen.add(ids);
            return Status{};
        }));
    }
    hnsw::Hnsw& graph = *db.ann->hnsw();
    const hnsw::AppendMark mark = db.ann->append_mark();
    std::vector<uint64_t> indexed;
    for (size_t i = 0; i < records.size(); ++i) {
        RecordHeader& header = records[i].header;
        header.rid = rids[i];
        header.flags &= static_cast<uint8_t>(~kFlagDeleted);
        if (vectors[i].size() != db.ann->dims()) continue;
        RecordHeader unseen = header;
        unseen.invalid_at = std::numeric_limits<int64_t>::min();
        graph.insert(rids[i].raw(), unseen, vectors[i]);
        indexed.push_back(rids[i].raw());
        db.drop_state.run_unless_dropped([&] { keep_vector_node_log_bounded(*db.ann, db.name); });
    }
    // The records are deleted on disk: a restore leaves their node-log copies out.
    auto take_back = [&](EngineError error) -> Result<std::vector<Rid>> {
        for (uint64_t id : indexed) graph.delete_node(id);
        return fail(std::move(error));
    };
    if (Status durable = db.ann->appends_since(mark); !durable) return take_back(durable.error());
    if (Status synced = sync_vector_node_log(db); !synced) return take_back(synced.error());
    std::vector<WrittenRecord> written;
    written.reserve(records.size());
    {
        store::CommitGate::Shared hold(db.records->gate());
        // A page write that fails after the log commit leaves the records live (a replay writes
        // them again): the call then stands, as its records and vectors do.
        const auto made_live = [&] {
            const auto entry = db.records->record_index().find(rids.front().raw());
            return entry && entry->live();
        };
        if (Status live = db.records->rewrite_in_place(hold, records, kEngineWriter, 0); !live && !made_live()) {
            hold.release();
            return take_back(live.error());
        }
        for (const store::RawRecord& r : records) written.push_back({r.header, r.body, true, {}});
        index_written(db, hold, written);
        // Live and counted: ordinary records from here on.
        unseen.release();
    }
    graph.show_live(indexed, live_record_header(db));
    return rids;
}

}  // namespace

Result<BulkCreateOutcome> bulk_create_vector_blobs(Database& db, std::vector<VectorBlobInput> items,
                                                   MonoClock::time_point started) {
    BulkCreateOutcome outcome;
    std::vector<PendingWrite> writes;
    std::vector<std::vector<float>> vectors;
    bool only_in_node_log = false;
    for (size_t i = 0; i < items.size(); ++i) {
        VectorBlobInput& item = items[i];
        if (item.vector.empty()) {
            outcome.failures.push_back({i, std::string(kEmptyVectorText)});
        } else if (auto refused = non_finite_component(item.vector)) {
            outcome.failures.push_back({i, std::move(*refused)});
        } else if (item.header.kind != RecordKind::VectorBlob) {
            outcome.failures.push_back(
                {i, std::string(kNotVectorBlobText) + std::string(record_kind_name(item.header.kind))});
        } else {
            if (db.ann && !body_gives_vector(item.body, item.vector, db.ann->dims())) only_in_node_log = true;
            writes.push_back(
                {PendingWrite::Op::Create, item.header, wire::store_body_without_properties(std::move(item.body)), {}});
            vectors.push_back(std::move(item.vector));
        }
    }
    if (only_in_node_log) {
        ORVANEL_ASSIGN(outcome.rids, write_blobs_after_their_vectors(db, std::move(writes), vectors));
    } else if (!writes.empty()) {
        // Each record gives its vector back by itself: indexed from its body like any other
        // blob's, with no node-log sync before the reply.
        ORVANEL_ASSIGN(outcome.rids, write_pending(db, std::move(writes), 0));
    }
    outcome.elapsed_micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - started).count());
    return outcome;
}

Status tombstone_vector_blob(Database& db, Rid rid) {
    return delete_now(db, rid);
}

Result<AttachOutcome> bulk_attach_embeddings(Database& db, std::span<const EmbeddingInput> items) {
    AttachOutcome outcome;
    const hnsw::LiveHeader live = live_record_header(db);
    const hnsw::AppendMark mark = db.ann ? db.ann->append_mark() : hnsw::AppendMark{};
    // What each embedding replaced, to put back should the call be refused.
    std::vector<std::pair<uint64_t, std::optional<hnsw::Hnsw::NodeState>>> replaced;
    for (const EmbeddingInput& item : items) {
        if (!db.ann || item.vector.empty() || item.vector.size() != db.ann->dims() ||
            non_finite_component(item.vector)) {
            outcome.missing.push_back(item.target);
            continue;
        }
        // The record's liveness and header are read under the graph's lock: a delete that
        // lands after that read finds the node and marks it, one before it leaves nothing.
        std::optional<hnsw::Hnsw::NodeState> before = db.ann->hnsw()->state_of(item.target.raw());
        if (!db.ann->hnsw()->insert_if_live(item.target.raw(), item.vector, live)) {
            outcome.missing.push_back(item.target);
            continue;
        }
        replaced.emplace_back(item.target.raw(), std::move(before));
        ++outcome.inserted;
        db.drop_state.run_unless_dropped([&] { keep_vector_node_log_bounded(*db.ann, db.name); });
    }
    // The embeddings live in the vector index alone: on disk before the reply counts them.
    if (outcome.inserted > 0) {
        Status durable = db.ann->appends_since(mark);
        if (durable) durable = sync_vector_node_log(db);
        if (!durable) {
            // Refused: the index holds what it held before, latest first. No manifest covers the
            // log past a failed append until a rewrite from the graph, which holds these.
            for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
                db.ann->hnsw()->put_back(it->first, std::move(it->second));
            }
            return fail(durable.error());
        }
    }
    return outcome;
}

}  // namespace orvanel::engine
