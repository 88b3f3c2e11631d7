// An engine that records every operation asked of it and performs none: tests that a refused
// call never reaches the engine, and that an admitted one does.
#pragma once

#include <atomic>

#include "engine/engine.h"

namespace orvanel::testing {

// Counts the calls made to its overrides and answers every one of them with the same "not
// implemented" error. All of them go through touch(), which raises the shared counter and builds
// that error. A test hands the engine to the code under test and then reads calls: zero means that
// a refusal came before any of these operations.
class UntouchedEngine final : public engine::Engine {
public:
    // One total for all overridden operations, without telling which one was called. It is atomic,
    // so calls from several threads are counted without a data race.
    std::atomic<int> calls{0};

    // The std::unexpected that touch() returns converts to Status and to every Result<T>, so one
    // helper serves all these return types and no override has to invent a value.
    Status ping() override { return touch(); }
    Result<engine::ServerInfo> get_server_info() override { return touch(); }
    Result<std::vector<std::string>> list_databases() override { return touch(); }
    Status create_database(std::string_view) override { return touch(); }
    Status drop_database(std::string_view) override { return touch(); }
    Result<Rid> create_record(RecordHeader, Bytes) override { return touch(); }
    Result<Rid> create_record_with_properties(engine::CreateRecordInput) override { return touch(); }
    // Fails rather than returning an empty optional, which a caller could take for a record that
    // does not exist.
    Result<std::optional<engine::StoredRecord>> lookup_by_rid(Rid) override { return touch(); }
    Status update_record(Rid, Bytes) override { return touch(); }
    Status delete_record(Rid) override { return touch(); }
    Result<std::vector<Rid>> bulk_insert(std::vector<engine::RecordInput>) override { return touch(); }
    Result<uint64_t> begin_transaction() override { return touch(); }
    Status commit_transaction() override { return touch(); }
    Status rollback_transaction() override { return touch(); }
    Result<std::vector<engine::StoredRecord>> traverse(Rid, std::vector<std::string>, int64_t, uint32_t) override {
        return touch();
    }
    Result<std::vector<engine::AnnHit>> ann_search(std::vector<float>, uint32_t, int64_t) override { return touch(); }
    Result<engine::BulkCreateOutcome> bulk_create_vector_blobs(std::vector<engine::VectorBlobInput>) override {
        return touch();
    }
    Status tombstone_vector_blob(Rid) override { return touch(); }
    Result<std::vector<engine::EpisodeRow>> stream_episodes(episode::EpisodeStreamFilter) override { return touch(); }
    Result<engine::IntentOutcome> publish_intent(engine::IntentInput) override { return touch(); }
    Result<engine::WalkResult> traverse_walk(engine::TraversalQuery) override { return touch(); }
    Result<engine::RecordEpisodeOutcome> record_episode(engine::EpisodeInput) override { return touch(); }
    Result<engine::EpisodePage> query_episodes(episode::EpisodeQuery) override { return touch(); }
    Result<std::optional<coord::NodeStateSnapshot>> get_node_state(Rid) override { return touch(); }
    Result<engine::CoChangeContext> get_co_change_context(engine::CoChangeQuery) override { return touch(); }
    Result<engine::CountResult> count_records(engine::CountQuery) override { return touch(); }
    Result<std::vector<engine::ChainEpisode>> get_episode_chain(engine::EpisodeChainQuery) override { return touch(); }
    Result<std::vector<engine::StoredRecord>> find_by_property(engine::FindByPropertyQuery) override {
        return touch();
    }
    Result<engine::AttachOutcome> bulk_attach_embeddings(std::vector<engine::EmbeddingInput>) override {
        return touch();
    }
    // A new engine operation needs an override of this form to be included in the count.
    Result<uint64_t> delete_by_property(engine::DeleteByPropertyQuery) override { return touch(); }
    Result<uint64_t> truncate_kind(RecordKind) override { return touch(); }

private:
    // The handler can answer Unimplemented by itself when a component is absent, so the status
    // alone does not prove that the engine was reached; the counter does.
    std::unexpected<EngineError> touch() {
        ++calls;
        return fail(EngineError::not_implemented());
    }
};

}  // namespace orvanel::testing
