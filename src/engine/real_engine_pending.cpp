// RealEngine's vector bodies not built yet:
// each runs the common frame (so a missing default database reads "not open") and then
// answers NotImplemented. Each is replaced by its real body.
#include "engine/real_engine.h"

namespace orvanel::engine {
namespace {

template <typename T>
Result<T> pending(const RealEngine& engine) {
    ORVANEL_TRY(engine.default_database());
    return fail(EngineError::not_implemented());
}

}  // namespace

Result<std::vector<AnnHit>> RealEngine::ann_search(std::vector<float>, uint32_t, int64_t) {
    return pending<std::vector<AnnHit>>(*this);
}
Result<BulkCreateOutcome> RealEngine::bulk_create_vector_blobs(std::vector<VectorBlobInput>) {
    return pending<BulkCreateOutcome>(*this);
}
Status RealEngine::tombstone_vector_blob(Rid) { return pending<void>(*this); }
Result<AttachOutcome> RealEngine::bulk_attach_embeddings(std::vector<EmbeddingInput>) {
    return pending<AttachOutcome>(*this);
}

}  // namespace orvanel::engine
