// Engine: the operations the service is written against, implemented by the file-backed engine
// and by the in-memory one. Each runs synchronously on the runtime's worker lanes and yields
// its value or an EngineError. Record, graph, vector, count, transaction and episode
// operations act on the engine's default database; only create_database and drop_database
// take a name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coord/node_state.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "engine/episode_chain_reader.h"
#include "engine/episode_query_reader.h"
#include "engine/find_reader.h"
#include "engine/queries.h"
#include "engine/values.h"
#include "episode/index.h"
#include "episode/query.h"

namespace orvanel::engine {

// What get_server_info answers: this version, the engine's name and the whole milliseconds since
// `started`.
ServerInfo server_info(std::string_view engine_name, MonoClock::time_point started);

class Engine {
public:
    virtual ~Engine() = default;

    // ---- databases and server information
    virtual Status ping() = 0;
    virtual Result<ServerInfo> get_server_info() = 0;
    virtual Result<std::vector<std::string>> list_databases() = 0;
    virtual Status create_database(std::string_view name) = 0;
    virtual Status drop_database(std::string_view name) = 0;

    // ---- records (inside an open transaction a create yields a provisional rid)
    virtual Result<Rid> create_record(RecordHeader header, Bytes body) = 0;
    virtual Result<Rid> create_record_with_properties(CreateRecordInput input) = 0;
    // Absent when the record does not exist or is deleted.
    virtual Result<std::optional<StoredRecord>> lookup_by_rid(Rid rid) = 0;
    virtual Status update_record(Rid rid, Bytes body) = 0;
    virtual Status delete_record(Rid rid) = 0;
    // One rid per input record, in input order.
    virtual Result<std::vector<Rid>> bulk_insert(std::vector<RecordInput> records) = 0;

    // ---- the database's one transaction
    virtual Result<uint64_t> begin_transaction() = 0;
    virtual Status commit_transaction() = 0;
    virtual Status rollback_transaction() = 0;

    // ---- graph and vectors
    virtual Result<std::vector<StoredRecord>> traverse(Rid start, std::vector<std::string> edge_types, int64_t as_of,
                                                       uint32_t limit) = 0;
    virtual Result<std::vector<AnnHit>> ann_search(std::vector<float> query, uint32_t k, int64_t as_of) = 0;
    virtual Result<BulkCreateOutcome> bulk_create_vector_blobs(std::vector<VectorBlobInput> items) = 0;
    virtual Status tombstone_vector_blob(Rid rid) = 0;

    // ---- episodes and intents
    // The episodes at the range's list positions that pass the filter, in recording order, with
    // the list's length when read. The list only grows: reading it range by range up to a
    // length seen once gives what one read of that length gives, without copying all of it.
    virtual Result<EpisodeListChunk> stream_episodes(episode::EpisodeStreamFilter filter, EpisodeListRange range) = 0;
    // Every episode that passes the filter, in recording order.
    Result<std::vector<EpisodeRow>> stream_episodes(episode::EpisodeStreamFilter filter);
    virtual Result<IntentOutcome> publish_intent(IntentInput intent) = 0;
    virtual Result<WalkResult> traverse_walk(TraversalQuery query) = 0;
    // Read, not taken: the caller keeps the payload (the change feed's event is made of it).
    virtual Result<RecordEpisodeOutcome> record_episode(const EpisodeInput& episode) = 0;
    virtual Result<EpisodePage> query_episodes(episode::EpisodeQuery query) = 0;
    // The same page, read a chunk at a time (see episode_query_reader.h for what it sees under
    // concurrent writes); the reader must not outlive the engine. By default: the whole
    // query_episodes at the open, handed out in chunks.
    virtual Result<std::unique_ptr<EpisodeQueryReader>> open_episode_query(episode::EpisodeQuery query);
    virtual Result<std::optional<coord::NodeStateSnapshot>> get_node_state(Rid rid) = 0;
    virtual Result<CoChangeContext> get_co_change_context(CoChangeQuery query) = 0;

    // ---- counts, finds, chains, timelines
    virtual Result<CountResult> count_records(CountQuery query) = 0;
    virtual Result<std::vector<ChainEpisode>> get_episode_chain(EpisodeChainQuery query) = 0;
    // The same walk, read a chunk at a time (see episode_chain_reader.h for what it sees under
    // concurrent writes); the reader must not outlive the engine. By default: the whole
    // get_episode_chain at the open, handed out in chunks.
    virtual Result<EpisodeChainReader> open_episode_chain(EpisodeChainQuery query);
    virtual Result<std::vector<StoredRecord>> find_by_property(FindByPropertyQuery query) = 0;
    // The same find, read a chunk at a time (see find_reader.h for what it sees under
    // concurrent writes); the reader must not outlive the engine. By default: the whole
    // find_by_property at the open, handed out in chunks.
    virtual Result<std::unique_ptr<FindReader>> open_find(FindByPropertyQuery query);
    // By default: NotImplemented, arguments unread.
    virtual Result<std::vector<TimelineVersion>> get_timeline(Rid rid, int64_t from_micros, int64_t to_micros);

    // ---- embeddings, deletes and tombstones
    virtual Result<AttachOutcome> bulk_attach_embeddings(std::vector<EmbeddingInput> items) = 0;
    virtual Result<uint64_t> delete_by_property(DeleteByPropertyQuery query) = 0;
    virtual Result<uint64_t> truncate_kind(RecordKind kind) = 0;
    // Whether the record was live. By default: NotImplemented.
    virtual Result<bool> tombstone_at(Rid rid, int64_t invalid_at);
    // The rids that were not tombstoned, one per item. By default: tombstone_at once per
    // distinct rid, in the order rids first appear, at the last time given for it; every item
    // of a rid whose call fails is listed (its error dropped), whatever a success returned. The
    // batch as a whole always succeeds.
    virtual Result<std::vector<Rid>> tombstone_at_batch(std::vector<TombstoneItem> items);
};

}  // namespace orvanel::engine
