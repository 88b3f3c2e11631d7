// Bodies of the episode operations: the episode store, the intent registry and the node-state
// roll-up of one database.
#include "engine/file/ops/episode_ops.h"

#include <chrono>
#include <limits>
#include <utility>

#include "core/clock.h"
#include "episode/chain.h"
#include "episode/record.h"
#include "episode/store.h"

namespace orvanel::engine {
namespace {

std::vector<uint64_t> raw_rids(const std::vector<Rid>& rids) {
    std::vector<uint64_t> out;
    out.reserve(rids.size());
    for (Rid r : rids) out.push_back(r.raw());
    return out;
}

std::vector<Rid> typed_rids(const std::vector<uint64_t>& rids) {
    std::vector<Rid> out;
    out.reserve(rids.size());
    for (uint64_t r : rids) out.emplace_back(r);
    return out;
}

// A frame with an intent outside 1 to 9 would be written, and then refused by the decoder at
// every later open of the database: refuse it before anything is registered or written.
Status check_intent(uint8_t intent) {
    if (!episode::is_valid_intent(intent)) return fail(EngineError::episode("bad intent " + std::to_string(intent)));
    return {};
}

ChainEpisode chain_episode_of(episode::EpisodeRecord r) {
    ChainEpisode e;
    e.id = r.ulid;
    e.parent = r.parent_ulid;
    e.intent = r.intent;
    e.conflict_class = r.conflict_class;
    e.actor = std::move(r.actor);
    e.subject_rids = typed_rids(r.subject_rids);
    e.propagation_rids = typed_rids(r.propagation_rids);
    e.valid_from = r.header.valid_at;
    e.record_trailer = r.trailer;
    return e;
}

// The roll-up takes its window in nanoseconds; a window beyond their range means "all of it".
std::chrono::nanoseconds window_duration(int64_t micros) {
    constexpr int64_t kMaxMicros = std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000;
    if (micros > kMaxMicros) return std::chrono::nanoseconds::max();
    return std::chrono::microseconds(micros);
}

}  // namespace

std::optional<int64_t> co_change_window_micros(int64_t since_micros, std::optional<int64_t> until_micros) {
    if (!until_micros || since_micros == std::numeric_limits<int64_t>::min()) return std::nullopt;
    int64_t span = 0;
    // A span past the signed range is positive and wider than any time the roll-up holds.
    if (__builtin_sub_overflow(*until_micros, since_micros, &span))
        return *until_micros > since_micros ? std::optional<int64_t>(std::numeric_limits<int64_t>::max())
                                            : std::nullopt;
    if (span <= 0) return std::nullopt;
    return span;
}

Result<std::vector<episode::EpisodeSummary>> stream_episodes(const Database& db,
                                                             const episode::EpisodeStreamFilter& filter) {
    return db.episodes->list_episodes(filter);
}

Result<episode::EpisodeQueryPage> query_episodes(const Database& db, const episode::EpisodeQuery& query) {
    return db.episodes->read_query_index(
        [&](const episode::EpisodeIndex& index) { return episode::run_episode_query(query, index); });
}

Result<std::vector<ChainEpisode>> get_episode_chain(const Database& db, const EpisodeChainQuery& query) {
    // From the file as it is now, read-only: the database's journal may be appending meanwhile,
    // and a frame it has only half written must neither be cut nor fail the walk.
    auto records = episode::walk_journal_file_chain(db.episodes->journal_path(), query.start, query.end, query.limit);
    if (!records) return fail(EngineError::episode(records.error().display()));
    std::vector<ChainEpisode> out;
    out.reserve(records->size());
    for (auto& r : *records) out.push_back(chain_episode_of(std::move(r)));
    return out;
}

Result<IntentOutcome> publish_intent(Database& db, const IntentInput& input) {
    ORVANEL_TRY(check_intent(input.intent));
    std::vector<uint64_t> subjects = raw_rids(input.subject_rids);
    const auto [intent_id, cls] = db.intents->register_intent(input.actor, input.intent, subjects);

    episode::NewEpisode ep;
    ep.ulid = {intent_id, 0};
    ep.actor = input.actor;
    ep.intent = input.intent;
    ep.conflict_class = cls;
    ep.subject_rids = subjects;
    ORVANEL_TRY(db.episodes->append_episode(std::move(ep)));

    db.node_states->record(static_cast<uint32_t>(intent_id), input.intent, cls, subjects, unix_micros_now());
    return IntentOutcome{intent_id, cls};
}

Result<RecordEpisodeOutcome> record_episode(Database& db, const EpisodeInput& input) {
    ORVANEL_TRY(check_intent(input.intent));
    std::vector<uint64_t> subjects = raw_rids(input.subject_rids);
    const auto [intent_id, cls] = db.intents->register_intent(input.actor, input.intent, subjects);

    const U128 id{intent_id, static_cast<uint64_t>(input.payload.size())};
    episode::NewEpisode ep;
    ep.ulid = id;
    ep.parent_ulid = input.parent;
    ep.actor = input.actor;
    ep.intent = input.intent;
    ep.conflict_class = cls;
    ep.subject_rids = subjects;
    ep.propagation_rids = raw_rids(input.propagation_rids);
    ORVANEL_ASSIGN(uint32_t sequence, db.episodes->append_episode(std::move(ep)));

    db.node_states->record(sequence, input.intent, cls, subjects, unix_micros_now());
    return RecordEpisodeOutcome{subjects.size(), id, sequence, cls};
}

Result<std::shared_ptr<const coord::NodeStateSnapshot>> get_node_state(const Database& db, Rid rid) {
    return db.node_states->node_state(rid.raw());
}

Result<CoChangeContext> get_co_change_context(const Database& db, const CoChangeQuery& query) {
    std::optional<std::chrono::nanoseconds> window;
    if (auto micros = co_change_window_micros(query.since_micros, query.until_micros))
        window = window_duration(*micros);
    const auto rows = db.node_states->co_change_context(query.rid.raw(), query.top_n, window, query.min_score);
    CoChangeContext out;
    out.recent_event_count = db.node_states->recent_event_count(query.rid.raw());
    out.partners.reserve(rows.size());
    for (const auto& row : rows) {
        out.partners.push_back(CoChangeEntry{Rid(row.rid), row.count,
                                             row.last_micros == 0 ? int64_t{row.newest_event} : row.last_micros,
                                             static_cast<float>(row.raw_count)});
    }
    return out;
}

}  // namespace orvanel::engine
