// MockEngine: the engine of a server started without a data folder. Every operation runs over
// process maps, nothing is written to disk, and everything is lost with the process. There is
// one record space whatever the database names say, record ids are bucket 0 and positions
// counted from 1 across all kinds, and vectors are searched by an exact cosine scan.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "coord/node_state.h"
#include "core/clock.h"
#include "core/thread_annotations.h"
#include "engine/engine.h"
#include "engine/memory/vector_slabs.h"
#include "episode/index.h"
#include "episode/intents.h"

namespace orvanel::engine {

inline constexpr std::string_view kMockEngineName = "mock";

class MockEngine final : public Engine {
public:
    MockEngine() : MockEngine(1) {}
    // The first record gets `first_position` (tests start near the 48-bit limit).
    explicit MockEngine(uint64_t first_position);
    MockEngine(const MockEngine&) = delete;
    MockEngine& operator=(const MockEngine&) = delete;

    // ---- databases, server information, transactions and single records (record_ops.cpp)
    Status ping() override;
    Result<ServerInfo> get_server_info() override;
    Result<std::vector<std::string>> list_databases() override;
    // Any name; appended unless an equal one is listed.
    Status create_database(std::string_view name) override;
    // Removes every equal entry; an absent name is no error. Records are not touched.
    Status drop_database(std::string_view name) override;
    // The header is kept as given but for its rid. Codec "position exceeds 48 bits" once the
    // positions are used up; nothing is stored then.
    Result<Rid> create_record(RecordHeader header, Bytes body) override;
    Result<Rid> create_record_with_properties(CreateRecordInput input) override;
    Result<std::optional<StoredRecord>> lookup_by_rid(Rid rid) override;
    // Replaces the body only: the header, valid_at included, stays. RecordNotFound when absent.
    Status update_record(Rid rid, Bytes body) override;
    // Removes the record with its properties and vector; an absent rid is no error.
    Status delete_record(Rid rid) override;
    Result<std::vector<Rid>> bulk_insert(std::vector<RecordInput> records) override;
    // Transactions hold nothing: ids count calls, every write takes effect at once.
    Result<uint64_t> begin_transaction() override;
    Status commit_transaction() override;
    Status rollback_transaction() override;

    // ---- vectors (vector_ops.cpp)
    // No kind check; an empty vector is refused per item without using a rid.
    Result<BulkCreateOutcome> bulk_create_vector_blobs(std::vector<VectorBlobInput> items) override;
    // Any live, untombstoned record takes a non-empty vector of any length (an old one is replaced).
    Result<AttachOutcome> bulk_attach_embeddings(std::vector<EmbeddingInput> items) override;
    // Keeps the record, hides its vector from search and lowers the VectorBlob counter the first
    // time. RecordNotFound for a rid without a vector.
    Status tombstone_vector_blob(Rid rid) override;
    // Cosine similarity over the vectors of the query's length whose records are visible at
    // as_of, highest first (ties by rid, NaN last).
    Result<std::vector<AnnHit>> ann_search(std::vector<float> query, uint32_t k, int64_t as_of) override;
    // One placeholder hit, rid #65534:0 with score 0, whatever is asked.

    // ---- scans over the records (query_ops.cpp)
    Result<CountResult> count_records(CountQuery query) override;
    Result<std::vector<StoredRecord>> find_by_property(FindByPropertyQuery query) override;
    Result<std::unique_ptr<FindReader>> open_find(FindByPropertyQuery query) override;
    Result<uint64_t> delete_by_property(DeleteByPropertyQuery query) override;
    Result<uint64_t> truncate_kind(RecordKind kind) override;
    // At most one version: the record as stored, when its valid_at lies in [from, to].
    Result<std::vector<TimelineVersion>> get_timeline(Rid rid, int64_t from_micros, int64_t to_micros) override;
    // No adjacency is kept: no neighbours, and a walk yields at most its start record.
    Result<std::vector<StoredRecord>> traverse(Rid start, std::vector<std::string> edge_types, int64_t as_of,
                                               uint32_t limit) override;
    Result<WalkResult> traverse_walk(TraversalQuery query) override;

    // ---- episodes, intents and node state (episode_ops.cpp)
    // Ids are a sequence from 1, times microseconds since the engine was built.
    Result<RecordEpisodeOutcome> record_episode(const EpisodeInput& episode) override;
    Result<IntentOutcome> publish_intent(IntentInput intent) override;
    using Engine::stream_episodes;
    Result<EpisodeListChunk> stream_episodes(episode::EpisodeStreamFilter filter, EpisodeListRange range) override;
    Result<EpisodePage> query_episodes(episode::EpisodeQuery query) override;
    Result<std::unique_ptr<EpisodeQueryReader>> open_episode_query(episode::EpisodeQuery query) override;
    Result<std::vector<ChainEpisode>> get_episode_chain(EpisodeChainQuery query) override;
    Result<EpisodeChainReader> open_episode_chain(EpisodeChainQuery query) override;
    Result<std::optional<coord::NodeStateSnapshot>> get_node_state(Rid rid) override;
    Result<CoChangeContext> get_co_change_context(CoChangeQuery query) override;

    // tombstone_at and tombstone_at_batch keep the interface's defaults: NotImplemented, and
    // every rid of a batch listed.

private:
    // The chunks of open_find (see engine/find_reader.h); the whole find is their one chunk.
    FindCursor open_find_cursor(const FindByPropertyQuery& query) const;
    Result<std::vector<StoredRecord>> find_chunk(const FindByPropertyQuery& query, FindCursor& cursor,
                                                 ChunkBound bound) const;
    // Looks chain steps up in the episode index, under its lock per step.
    episode::ChainLookup chain_lookup() const;
    struct Record {
        RecordHeader header;
        Bytes body;
    };
    // The next position, or Codec "position exceeds 48 bits" once they are used up.
    Result<Rid> allocate_rid();
    // Allocates the rid and stores the record with what is given beside it.
    Result<Rid> store(RecordHeader header, Bytes body, std::vector<TypedProperty>* properties,
                      std::vector<float>* vector);
    void raise_count(RecordKind kind);
    void lower_count(RecordKind kind);
    // Microseconds since construction.
    int64_t micros_since_start() const;

    // Lock order, wherever two are held together: records, properties, vectors, tombstones.
    mutable SharedMutex records_mu_ ACQUIRED_BEFORE(properties_mu_);
    std::map<uint64_t, Record> records_ GUARDED_BY(records_mu_);
    mutable SharedMutex properties_mu_ ACQUIRED_BEFORE(vectors_mu_);
    std::map<uint64_t, std::vector<TypedProperty>> properties_ GUARDED_BY(properties_mu_);
    mutable SharedMutex vectors_mu_ ACQUIRED_BEFORE(tombstones_mu_);
    VectorSlabs vectors_ GUARDED_BY(vectors_mu_);
    // Rids whose vectors were tombstoned: they take no vector again.
    mutable SharedMutex tombstones_mu_;
    std::set<uint64_t> tombstones_ GUARDED_BY(tombstones_mu_);

    mutable SharedMutex databases_mu_;
    std::vector<std::string> databases_ GUARDED_BY(databases_mu_){"default"};

    // Indexed by the kind byte; slot 0 and bytes above 5 are never counted. A record counts
    // while its validity has no end (counted_as_live), as in the file-backed engine.
    std::array<std::atomic<uint64_t>, 6> kind_counts_{};
    std::atomic<uint64_t> next_position_;
    std::atomic<uint64_t> next_transaction_{1};

    // Episodes: the listing rows (published intents among them) and the index of recorded
    // episodes, which queries search and chains walk; each behind its own lock, written one
    // after another.
    mutable SharedMutex episode_log_mu_;
    std::vector<episode::EpisodeSummary> episode_log_ GUARDED_BY(episode_log_mu_);
    mutable SharedMutex index_mu_;
    episode::EpisodeIndex index_ GUARDED_BY(index_mu_);
    episode::IntentRegistry intents_;
    coord::NodeStateRollup node_states_{1'000'000};
    std::atomic<uint64_t> next_episode_{1};

    MonoClock::time_point started_;
};

}  // namespace orvanel::engine
