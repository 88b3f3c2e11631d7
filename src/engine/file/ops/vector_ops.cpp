// Vector search, bulk vector-blob creates, vector-blob deletes and embedding attachment.
#include "engine/file/ops/vector_ops.h"

#include <chrono>
#include <string>

#include "engine/file/close.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/recovery/vector_recovery.h"
#include "hnsw/graph.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

std::vector<AnnHit> ann_search(const Database& db, std::span<const float> query, uint32_t k, int64_t as_of) {
    if (!db.ann || query.size() != db.ann->dims()) return {};
    const hnsw::SearchFilter visible{.predicate = {}, .as_of = as_of};
    return db.ann->hnsw()->search(query, k, visible);
}

Result<BulkCreateOutcome> bulk_create_vector_blobs(Database& db, std::vector<VectorBlobInput> items,
                                                   MonoClock::time_point started) {
    BulkCreateOutcome outcome;
    std::vector<PendingWrite> writes;
    std::vector<std::vector<float>> vectors;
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
            writes.push_back(
                {PendingWrite::Op::Create, item.header, wire::store_body_without_properties(item.body), {}});
            vectors.push_back(std::move(item.vector));
        }
    }
    if (!writes.empty()) {
        ORVANEL_ASSIGN(outcome.rids, write_pending(db, std::move(writes), 0, vectors));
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
    for (const EmbeddingInput& item : items) {
        if (!db.ann || item.vector.empty() || item.vector.size() != db.ann->dims() ||
            non_finite_component(item.vector)) {
            outcome.missing.push_back(item.target);
            continue;
        }
        // The record's liveness and header are read under the graph's lock: a delete that
        // lands after that read finds the node and marks it, one before it leaves nothing.
        if (!db.ann->hnsw()->insert_if_live(item.target.raw(), item.vector, live)) {
            outcome.missing.push_back(item.target);
            continue;
        }
        ++outcome.inserted;
        db.drop_state.run_unless_dropped([&] { keep_vector_node_log_bounded(*db.ann, db.name); });
    }
    // The embeddings live in the vector index alone: on disk before the reply counts them.
    if (outcome.inserted > 0) {
        ORVANEL_TRY(db.ann->appends_since(mark));
        ORVANEL_TRY(sync_vector_node_log(db));
    }
    return outcome;
}

}  // namespace orvanel::engine
