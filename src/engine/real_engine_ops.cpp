// RealEngine's record, transaction, read, vector, tombstone and episode bodies: the common frame
// (the default database) around the operations over one open database.
#include "engine/count_ops.h"
#include "engine/episode_ops.h"
#include "engine/find_ops.h"
#include "engine/record_ops.h"
#include "engine/transactions.h"
#include "engine/real_engine.h"
#include "engine/tombstone_ops.h"
#include "engine/traverse_ops.h"
#include "engine/vector_ops.h"

namespace orvanel::engine {

namespace {

// Takes the outcome by value so that bodies, property lists and edge-type names can be moved out
// of it instead of copied. Visits keep the order of the walk's records. The query is read for its
// direction alone; everything else comes from the outcome.
WalkResult walk_result_of(WalkOutcome outcome, const TraversalQuery& query) {
    WalkResult result;
    result.visits.reserve(outcome.records.size());
    for (auto& r : outcome.records) {
        WalkVisit v;
        v.record = StoredRecord{r.header, std::move(r.body), std::move(r.properties)};
        v.depth = r.hop;
        // The start row has hop 0 and edge 0, which names no edge, so its via_edge is left unset.
        // A record first reached at hop 2 gets depth 2 and the edge that led to it.
        if (r.hop > 0) v.via_edge = r.edge;
        result.visits.push_back(std::move(v));
    }
    // Without statistics from the walk the result carries no report, which a caller can tell apart
    // from a report full of zeros.
    if (outcome.explain) {
        WalkReport report;
        // The walk's statistics hold the hop limit after 0 was taken as 1, so a query with
        // max_hops 0 is reported as 1.
        report.requested_max_hops = outcome.explain->max_hops;
        report.direction = static_cast<uint8_t>(query.direction);
        report.edge_types = std::move(outcome.explain->edge_types);
        report.edges_scanned = outcome.explain->edges_examined;
        report.edges_out_of_time = outcome.explain->edges_filtered;
        report.elapsed_micros = outcome.explain->elapsed_micros;
        result.report = std::move(report);
    }
    return result;
}

}  // namespace

// The frame that the bodies below share: ORVANEL_ASSIGN returns the error at once if the default
// database can't be had, and otherwise db stays in scope until the operation has returned. The
// engine:: prefix is needed, since the bare name would find this member function and not the free
// one.
Result<Rid> RealEngine::create_record(RecordHeader header, Bytes body) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::create_record(*db, header, body);
}

Result<Rid> RealEngine::create_record_with_properties(CreateRecordInput input) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::create_record_with_properties(*db, input);
}

Result<std::optional<StoredRecord>> RealEngine::lookup_by_rid(Rid rid) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::lookup_by_rid(*db, rid);
}

Status RealEngine::update_record(Rid rid, Bytes body) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::update_record(*db, rid, body);
}

Status RealEngine::delete_record(Rid rid) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::delete_record(*db, rid);
}

Result<std::vector<Rid>> RealEngine::bulk_insert(std::vector<RecordInput> records) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::bulk_insert(*db, std::move(records));
}

// The database is fetched anew here and in the commit and rollback below; nothing is kept in a
// local between the calls.
Result<uint64_t> RealEngine::begin_transaction() {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::begin_transaction(*db);
}

// Takes no transaction number: the one that begin_transaction returned is not passed down, here or
// in the rollback.
Status RealEngine::commit_transaction() {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::commit_transaction(*db);
}

Status RealEngine::rollback_transaction() {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::rollback_transaction(*db);
}

// The short form of a walk: fields not set here keep the TraversalQuery defaults, so it goes along
// outgoing edges, with no snapshot, no explanation and both hop bounds 0. It returns plain
// records; traverse_walk is the one that also gives depths and edges.
Result<std::vector<StoredRecord>> RealEngine::traverse(Rid start, std::vector<std::string> edge_types, int64_t as_of,
                                                       uint32_t limit) {
    ORVANEL_ASSIGN(auto db, default_database());
    TraversalQuery query;
    query.start_rid = start;
    query.edge_types = std::move(edge_types);
    query.as_of = as_of;
    query.limit = limit;
    return engine::traverse(*db, query);
}

Result<WalkResult> RealEngine::traverse_walk(TraversalQuery query) {
    ORVANEL_ASSIGN(auto db, default_database());
    ORVANEL_ASSIGN(auto outcome, engine::traverse_walk(*db, query));
    // The query is still needed after the walk, for the direction in the report, so it must not be
    // moved into the call above.
    return walk_result_of(std::move(outcome), query);
}

// The as-of time goes down as received; a 0 is not turned into kLatestAsOf at this level.
Result<std::vector<AnnHit>> RealEngine::ann_search(std::vector<float> query, uint32_t k, int64_t as_of) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::ann_search(*db, query, k, as_of);
}

Result<BulkCreateOutcome> RealEngine::bulk_create_vector_blobs(std::vector<VectorBlobInput> items) {
    // Read before the database is fetched, so a duration measured from it includes that step as
    // well as the creates.
    const auto started = MonoClock::now();
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::bulk_create_vector_blobs(*db, std::move(items), started);
}

Status RealEngine::tombstone_vector_blob(Rid rid) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::tombstone_vector_blob(*db, rid);
}

Result<AttachOutcome> RealEngine::bulk_attach_embeddings(std::vector<EmbeddingInput> items) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::bulk_attach_embeddings(*db, items);
}

// An as_of of 0 in the query is still 0 when it is handed on.
Result<CountResult> RealEngine::count_records(CountQuery query) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::count_records(*db, query);
}

Result<std::vector<StoredRecord>> RealEngine::find_by_property(FindByPropertyQuery query) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::find_by_property(*db, query);
}

Result<uint64_t> RealEngine::delete_by_property(DeleteByPropertyQuery query) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::delete_by_property(*db, query);
}

Result<uint64_t> RealEngine::truncate_kind(RecordKind kind) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::truncate_kind(*db, kind);
}

Result<bool> RealEngine::tombstone_at(Rid rid, int64_t invalid_at) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::tombstone_at(*db, rid, invalid_at);
}

Result<std::vector<Rid>> RealEngine::tombstone_at_batch(std::vector<TombstoneItem> items) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::tombstone_at_batch(*db, items);
}

Result<std::vector<EpisodeRow>> RealEngine::stream_episodes(episode::EpisodeStreamFilter filter) {
    ORVANEL_ASSIGN(auto db, default_database());
    // A second early return: if the stream fails, its error is passed on and no rows are built.
    ORVANEL_ASSIGN(auto summaries, engine::stream_episodes(*db, filter));
    std::vector<EpisodeRow> rows;
    rows.reserve(summaries.size());
    // One row per summary, in the order the stream gave them.
    for (const auto& s : summaries) rows.push_back(episode_row_of(s));
    return rows;
}

Result<EpisodePage> RealEngine::query_episodes(episode::EpisodeQuery query) {
    ORVANEL_ASSIGN(auto db, default_database());
    ORVANEL_ASSIGN(auto page, engine::query_episodes(*db, query));
    EpisodePage out;
    out.rows.reserve(page.rows.size());
    for (const auto& s : page.rows) out.rows.push_back(episode_row_of(s));
    // Set only when the page names a position to go on from; otherwise out.next_after keeps its
    // initial value.
    if (page.next_after) out.next_after = to_u128(*page.next_after);
    return out;
}

Result<std::vector<ChainEpisode>> RealEngine::get_episode_chain(EpisodeChainQuery query) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::get_episode_chain(*db, query);
}

Result<IntentOutcome> RealEngine::publish_intent(IntentInput intent) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::publish_intent(*db, intent);
}

Result<RecordEpisodeOutcome> RealEngine::record_episode(EpisodeInput input) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::record_episode(*db, input);
}

Result<std::optional<coord::NodeStateSnapshot>> RealEngine::get_node_state(Rid rid) {
    ORVANEL_ASSIGN(auto db, default_database());
    ORVANEL_ASSIGN(auto state, engine::get_node_state(*db, rid));
    // Three outcomes stay distinct: an error has already returned above, a node without state is a
    // success holding an empty optional, and only a present state is dereferenced below.
    if (!state) return std::optional<coord::NodeStateSnapshot>();
    return std::optional<coord::NodeStateSnapshot>(*state);
}

Result<CoChangeContext> RealEngine::get_co_change_context(CoChangeQuery query) {
    ORVANEL_ASSIGN(auto db, default_database());
    return engine::get_co_change_context(*db, query);
}

}  // namespace orvanel::engine
