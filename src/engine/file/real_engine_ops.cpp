// RealEngine's record, transaction, read, vector, tombstone and episode bodies: the operations
// over one open database, run on the default database.
#include "engine/file/real_engine.h"

#include "engine/file/ops/count_ops.h"
#include "engine/file/ops/episode_ops.h"
#include "engine/file/ops/find_ops.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/tombstone_ops.h"
#include "engine/file/ops/transactions.h"
#include "engine/file/ops/traverse_ops.h"
#include "engine/file/ops/vector_ops.h"

namespace orvanel::engine {

// Like most methods here, this hands the free function of the same name to on_default, which finds
// the default database, passes it as the first argument and the rest after it. Without an open
// default database the caller gets default_database's Codec error and the operation does not run.
// The engine:: prefix is required: unqualified, the name would find the member itself.
Result<Rid> RealEngine::create_record(RecordHeader header, Bytes body) {
    return on_default(engine::create_record, header, std::move(body));
}

Result<Rid> RealEngine::create_record_with_properties(CreateRecordInput input) {
    return on_default(engine::create_record_with_properties, std::move(input));
}

Result<std::optional<StoredRecord>> RealEngine::lookup_by_rid(Rid rid) {
    return on_default(engine::lookup_by_rid, rid);
}

Status RealEngine::update_record(Rid rid, Bytes body) {
    return on_default(engine::update_record, rid, std::move(body));
}

Status RealEngine::delete_record(Rid rid) {
    return on_default(engine::delete_record, rid);
}

Result<std::vector<Rid>> RealEngine::bulk_insert(std::vector<RecordInput> records) {
    return on_default(engine::bulk_insert, std::move(records));
}

// RealEngine keeps no transaction state of its own. Begin, commit and rollback each find the
// default database anew, so whatever links them lives behind the database they are given.
Result<uint64_t> RealEngine::begin_transaction() {
    return on_default(engine::begin_transaction);
}

Status RealEngine::commit_transaction() {
    return on_default(engine::commit_transaction);
}

Status RealEngine::rollback_transaction() {
    return on_default(engine::rollback_transaction);
}

Result<std::vector<StoredRecord>> RealEngine::traverse(Rid start, std::vector<std::string> edge_types, int64_t as_of,
                                                       uint32_t limit) {
    // The separate arguments are packed into the same query type that traverse_walk takes; fields
    // not set here keep TraversalQuery's defaults.
    TraversalQuery query;
    query.start_rid = start;
    query.edge_types = std::move(edge_types);
    query.as_of = as_of;
    query.limit = limit;
    return on_default(engine::traverse, query);
}

Result<WalkResult> RealEngine::traverse_walk(TraversalQuery query) {
    return on_default(engine::traverse_walk, query);
}

Result<std::vector<AnnHit>> RealEngine::ann_search(std::vector<float> query, uint32_t k, int64_t as_of) {
    // The lambda captures by reference, which holds because on_default needs its result before it
    // can return, while the parameters are still alive.
    return on_default(
        [&](Database& db) -> Result<std::vector<AnnHit>> { return engine::ann_search(db, query, k, as_of); });
}

Result<BulkCreateOutcome> RealEngine::bulk_create_vector_blobs(std::vector<VectorBlobInput> items) {
    // Taken before the default database is looked up, so a duration measured from this instant
    // includes that lookup.
    const auto started = MonoClock::now();
    return on_default(engine::bulk_create_vector_blobs, std::move(items), started);
}

Status RealEngine::tombstone_vector_blob(Rid rid) {
    return on_default(engine::tombstone_vector_blob, rid);
}

Result<AttachOutcome> RealEngine::bulk_attach_embeddings(std::vector<EmbeddingInput> items) {
    return on_default(engine::bulk_attach_embeddings, items);
}

Result<CountResult> RealEngine::count_records(CountQuery query) {
    return on_default(engine::count_records, query);
}

Result<std::vector<StoredRecord>> RealEngine::find_by_property(FindByPropertyQuery query) {
    return on_default([&](Database& db) { return engine::find_by_property(db, query); });
}

Result<std::unique_ptr<FindReader>> RealEngine::open_find(FindByPropertyQuery query) {
    // The open runs once, under its own reference to the database. The settings and the current
    // time are read inside the lambda, so only after the default database was found, and an error
    // returns here before any reader exists.
    ORVANEL_ASSIGN(auto opened, on_default([&](Database& db) -> Result<FindOpen> {
                       return engine::open_find(db, query, load_ram_tier_settings(), unix_micros_now());
                   }));
    // The default database is found again for every chunk: one dropped or closed meanwhile
    // ends the find with the error a new call would meet.
    return cursor_reader(std::move(query), std::move(opened.cursor),
                         [this, source = opened.source](const FindByPropertyQuery& q, FindCursor& c, ChunkBound bound) {
                             // Query and cursor belong to the reader, which passes them back in
                             // for each chunk; the source is copied into the outer lambda. No
                             // database reference is kept between chunks, but `this` is, so the
                             // reader must not be used after the engine is gone.
                             return on_default([&](Database& db) { return find_chunk(db, q, source, c, bound); });
                         });
}

Result<uint64_t> RealEngine::delete_by_property(DeleteByPropertyQuery query) {
    return on_default(engine::delete_by_property, query);
}

Result<uint64_t> RealEngine::truncate_kind(RecordKind kind) {
    return on_default(engine::truncate_kind, kind);
}

Result<bool> RealEngine::tombstone_at(Rid rid, int64_t invalid_at) {
    return on_default(engine::tombstone_at, rid, invalid_at);
}

Result<std::vector<Rid>> RealEngine::tombstone_at_batch(std::vector<TombstoneItem> items) {
    return on_default(engine::tombstone_at_batch, items, RequestMemory::process());
}

Result<EpisodeListChunk> RealEngine::stream_episodes(episode::EpisodeStreamFilter filter, EpisodeListRange range) {
    // The rows are converted inside the operation, so the database reference is still held while
    // the slice is read. A failure of the inner call returns from the lambda, and on_default
    // passes it on as the method's result.
    return on_default([&](Database& db) -> Result<EpisodeListChunk> {
        ORVANEL_ASSIGN(auto slice, engine::stream_episodes(db, filter, range));
        EpisodeListChunk out;
        out.list_length = slice.list_length;
        out.end = slice.end;
        // One output row is made per slice row, in the same order, so the size is known up front.
        out.rows.reserve(slice.rows.size());
        for (const auto& s : slice.rows) out.rows.push_back(episode_row_of(s));
        return out;
    });
}

Result<EpisodePage> RealEngine::query_episodes(episode::EpisodeQuery query) {
    return on_default([&](Database& db) -> Result<EpisodePage> {
        ORVANEL_ASSIGN(auto page, engine::query_episodes(db, query));
        // Converted while the database is still held, as in stream_episodes.
        return episode_page_of(page);
    });
}

Result<std::unique_ptr<EpisodeQueryReader>> RealEngine::open_episode_query(episode::EpisodeQuery query) {
    // Only the result of query_episode_ids is gathered now and moved into the reader; the episodes
    // are read later, chunk by chunk, through the callback below.
    ORVANEL_ASSIGN(auto page, on_default([&](Database& db) -> Result<episode::EpisodeQueryIds> {
                       return engine::query_episode_ids(db, query);
                   }));
    // The default database is found again for every chunk: one dropped or closed meanwhile
    // ends the read with the error a new query would meet.
    return episode_query_reader(std::move(page), [this](auto read) {
        // Both captures are used within this one call. The callback outlives the method holding
        // only `this`, so the engine must outlive the reader.
        return on_default([&](Database& db) { return db.episodes->read_query_index(read); });
    });
}

Result<std::vector<ChainEpisode>> RealEngine::get_episode_chain(EpisodeChainQuery query) {
    return on_default(engine::get_episode_chain, query);
}

// Where get_episode_chain answers in one call on one database reference, this returns a reader
// that does its work per chunk. The empty operation at the start exists only for its error: it
// makes a missing default database fail the open instead of the first chunk.
Result<EpisodeChainReader> RealEngine::open_episode_chain(EpisodeChainQuery query) {
    // Without a default database the call is refused before anything of it is read.
    ORVANEL_TRY(on_default([](Database&) -> Status { return {}; }));
    // The default database is found again for every chunk: one dropped or closed meanwhile
    // ends the walk with the error a new call would meet.
    return EpisodeChainReader([this, walk = episode::ChainWalk(query.start, query.end, query.limit)](
                                  ChunkBound bound) mutable -> Result<std::vector<ChainEpisode>> {
        // The walk is owned by the outer lambda, which is mutable for that reason, and is reached
        // by reference here, so its progress carries over to the next chunk. The journal lookup is
        // built afresh from the database just found and does not survive the chunk.
        return on_default([&](Database& db) -> Result<std::vector<ChainEpisode>> {
            return chain_chunk(walk, episode::journal_lookup(db.episodes->journal()), bound);
        });
    });
}

Result<IntentOutcome> RealEngine::publish_intent(IntentInput intent) {
    return on_default(engine::publish_intent, intent);
}

Result<RecordEpisodeOutcome> RealEngine::record_episode(const EpisodeInput& input) {
    return on_default(engine::record_episode, input);
}

Result<std::optional<coord::NodeStateSnapshot>> RealEngine::get_node_state(Rid rid) {
    return on_default([&](Database& db) -> Result<std::optional<coord::NodeStateSnapshot>> {
        ORVANEL_ASSIGN(auto state, engine::get_node_state(db, rid));
        // No state for the record is a success holding an empty optional, so callers can tell it
        // from an error, which has already returned above.
        if (!state) return std::optional<coord::NodeStateSnapshot>();
        return std::optional<coord::NodeStateSnapshot>(*state);
    });
}

Result<CoChangeContext> RealEngine::get_co_change_context(CoChangeQuery query) {
    return on_default(engine::get_co_change_context, query);
}

}  // namespace orvanel::engine
