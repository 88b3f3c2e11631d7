// RealEngine: the file-backed engine over the data folder, built by open_database_registry,
// holding its options, the registry of open databases and the instant its boot finished.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "engine/engine.h"
#include "engine/file/close.h"
#include "engine/file/engine_options.h"
#include "engine/file/name_locks.h"
#include "engine/file/on_database.h"
#include "engine/file/open.h"
#include "engine/file/registry.h"

namespace orvanel::engine {

inline constexpr std::string_view kRealEngineName = "real";

class RealEngine final : public Engine {
public:
    // The boot has finished with `registry` filled: the start instant is taken here. The
    // context (environment, runtime) must outlive the engine.
    RealEngine(EngineOptions options, std::unique_ptr<DatabaseRegistry> registry, OpenContext context);
    RealEngine(const RealEngine&) = delete;
    RealEngine& operator=(const RealEngine&) = delete;
    // Writes every registered database's index files once more (close_all_databases), unless
    // the graceful stop (close_for_stop) has closed them; its result is dropped. Then ends every
    // database (end_all_databases): a background job still holding one writes nothing more.
    ~RealEngine() override;

    const EngineOptions& options() const { return options_; }
    const DatabaseRegistry& registry() const { return *registry_; }

    // The common frame: a counted reference to the default database, or Codec
    // "database `{name}` not open".
    Result<std::shared_ptr<Database>> default_database() const;

    // Shutdown: see engine/file/close.h.
    Status flush_all_indexes() const;
    Status close_all_databases() const;
    std::vector<UnwrittenFile> close_for_stop() const;
    // Ends every database now rather than at the destructor (end_all_databases): once it returns,
    // no background job writes, so what the caller says next follows every write of the process.
    void end_databases() const;

    Status ping() override;
    Result<ServerInfo> get_server_info() override;
    Result<std::vector<std::string>> list_databases() override;
    // Name rule, then Codec "database `{name}` already exists"; then the open's error.
    // Creates and drops of one name run one at a time.
    Status create_database(std::string_view name) override;
    // Codec "database `{name}` not found" (no name rule), the close's error, or Io from the
    // folder's deletion.
    Status drop_database(std::string_view name) override;

    Result<Rid> create_record(RecordHeader header, Bytes body) override;
    Result<Rid> create_record_with_properties(CreateRecordInput input) override;
    Result<std::optional<StoredRecord>> lookup_by_rid(Rid rid) override;
    Status update_record(Rid rid, Bytes body) override;
    Status delete_record(Rid rid) override;
    Result<std::vector<Rid>> bulk_insert(std::vector<RecordInput> records) override;
    Result<uint64_t> begin_transaction() override;
    Status commit_transaction() override;
    Status rollback_transaction() override;
    Result<std::vector<StoredRecord>> traverse(Rid start, std::vector<std::string> edge_types, int64_t as_of,
                                               uint32_t limit) override;
    Result<std::vector<AnnHit>> ann_search(std::vector<float> query, uint32_t k, int64_t as_of) override;
    Result<BulkCreateOutcome> bulk_create_vector_blobs(std::vector<VectorBlobInput> items) override;
    Status tombstone_vector_blob(Rid rid) override;
    using Engine::stream_episodes;
    Result<EpisodeListChunk> stream_episodes(episode::EpisodeStreamFilter filter, EpisodeListRange range) override;
    Result<IntentOutcome> publish_intent(IntentInput intent) override;
    Result<WalkResult> traverse_walk(TraversalQuery query) override;
    Result<RecordEpisodeOutcome> record_episode(const EpisodeInput& episode) override;
    Result<EpisodePage> query_episodes(episode::EpisodeQuery query) override;
    Result<std::unique_ptr<EpisodeQueryReader>> open_episode_query(episode::EpisodeQuery query) override;
    Result<std::optional<coord::NodeStateSnapshot>> get_node_state(Rid rid) override;
    Result<CoChangeContext> get_co_change_context(CoChangeQuery query) override;
    Result<CountResult> count_records(CountQuery query) override;
    Result<std::vector<ChainEpisode>> get_episode_chain(EpisodeChainQuery query) override;
    Result<EpisodeChainReader> open_episode_chain(EpisodeChainQuery query) override;
    Result<std::vector<StoredRecord>> find_by_property(FindByPropertyQuery query) override;
    Result<std::unique_ptr<FindReader>> open_find(FindByPropertyQuery query) override;
    Result<AttachOutcome> bulk_attach_embeddings(std::vector<EmbeddingInput> items) override;
    Result<uint64_t> delete_by_property(DeleteByPropertyQuery query) override;
    Result<uint64_t> truncate_kind(RecordKind kind) override;
    Result<bool> tombstone_at(Rid rid, int64_t invalid_at) override;
    Result<std::vector<Rid>> tombstone_at_batch(std::vector<TombstoneItem> items) override;
    // get_timeline keeps the interface's default body.

private:
    // The common frame around an operation over one open database: op(default database, args...).
    template <typename Op, typename... Args>
    auto on_default(Op&& op, Args&&... args) const {
        return with_database([this] { return default_database(); }, std::forward<Op>(op), std::forward<Args>(args)...);
    }

    EngineOptions options_;
    std::unique_ptr<DatabaseRegistry> registry_;
    OpenContext context_;
    NameLocks name_locks_;
    MonoClock::time_point started_;
    mutable std::atomic<bool> stopped_{false};  // close_for_stop has run
};

// The boot: creates the data folder, opens every sub-folder that holds a manifest.toml (in the
// operating system's listing order; files, links, names that are not valid UTF-8 or break the
// name rule, and folders without a regular manifest.toml are skipped silently), starts each
// one's background threads and registers it, then opens or creates the default database when
// the listing did not. The first error ends the boot: Io for the data folder itself, an open's
// error unchanged.
Result<std::shared_ptr<RealEngine>> open_database_registry(EngineOptions options, const OpenContext& context = {});

}  // namespace orvanel::engine
