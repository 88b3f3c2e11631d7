// RealEngine's record, transaction, graph, vector, count and episode bodies not built yet:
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

Result<Rid> RealEngine::create_record(RecordHeader, Bytes) { return pending<Rid>(*this); }
Result<Rid> RealEngine::create_record_with_properties(CreateRecordInput) { return pending<Rid>(*this); }
Result<std::optional<StoredRecord>> RealEngine::lookup_by_rid(Rid) {
    return pending<std::optional<StoredRecord>>(*this);
}
Status RealEngine::update_record(Rid, Bytes) { return pending<void>(*this); }
Status RealEngine::delete_record(Rid) { return pending<void>(*this); }
Result<std::vector<Rid>> RealEngine::bulk_insert(std::vector<RecordInput>) { return pending<std::vector<Rid>>(*this); }
Result<uint64_t> RealEngine::begin_transaction() { return pending<uint64_t>(*this); }
Status RealEngine::commit_transaction() { return pending<void>(*this); }
Status RealEngine::rollback_transaction() { return pending<void>(*this); }
Result<std::vector<StoredRecord>> RealEngine::traverse(Rid, std::vector<std::string>, int64_t, uint32_t) {
    return pending<std::vector<StoredRecord>>(*this);
}
Result<std::vector<AnnHit>> RealEngine::ann_search(std::vector<float>, uint32_t, int64_t) {
    return pending<std::vector<AnnHit>>(*this);
}
Result<BulkCreateOutcome> RealEngine::bulk_create_vector_blobs(std::vector<VectorBlobInput>) {
    return pending<BulkCreateOutcome>(*this);
}
Status RealEngine::tombstone_vector_blob(Rid) { return pending<void>(*this); }
Result<std::vector<EpisodeRow>> RealEngine::stream_episodes(episode::EpisodeStreamFilter) {
    return pending<std::vector<EpisodeRow>>(*this);
}
Result<IntentOutcome> RealEngine::publish_intent(IntentInput) { return pending<IntentOutcome>(*this); }
Result<WalkResult> RealEngine::traverse_walk(TraversalQuery) { return pending<WalkResult>(*this); }
Result<RecordEpisodeOutcome> RealEngine::record_episode(EpisodeInput) { return pending<RecordEpisodeOutcome>(*this); }
Result<EpisodePage> RealEngine::query_episodes(episode::EpisodeQuery) { return pending<EpisodePage>(*this); }
Result<std::optional<coord::NodeStateSnapshot>> RealEngine::get_node_state(Rid) {
    return pending<std::optional<coord::NodeStateSnapshot>>(*this);
}
Result<std::vector<CoChangeEntry>> RealEngine::get_co_change_context(CoChangeQuery) {
    return pending<std::vector<CoChangeEntry>>(*this);
}
Result<CountResult> RealEngine::count_records(CountQuery) { return pending<CountResult>(*this); }
Result<std::vector<ChainEpisode>> RealEngine::get_episode_chain(EpisodeChainQuery) {
    return pending<std::vector<ChainEpisode>>(*this);
}
Result<std::vector<StoredRecord>> RealEngine::find_by_property(FindByPropertyQuery) {
    return pending<std::vector<StoredRecord>>(*this);
}
Result<AttachOutcome> RealEngine::bulk_attach_embeddings(std::vector<EmbeddingInput>) {
    return pending<AttachOutcome>(*this);
}
Result<uint64_t> RealEngine::delete_by_property(DeleteByPropertyQuery) { return pending<uint64_t>(*this); }
Result<uint64_t> RealEngine::truncate_kind(RecordKind) { return pending<uint64_t>(*this); }
Result<bool> RealEngine::tombstone_at(Rid, int64_t) { return pending<bool>(*this); }
Result<std::vector<Rid>> RealEngine::tombstone_at_batch(std::vector<TombstoneItem>) {
    return pending<std::vector<Rid>>(*this);
}

}  // namespace orvanel::engine
