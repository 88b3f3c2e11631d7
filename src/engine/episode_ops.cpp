// Bodies of the episode operations: the episode store, the intent registry and the node-state
// roll-up of one database.
#include "engine/episode_ops.h"

#include <chrono>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/clock.h"
#include "core/file.h"
#include "episode/journal.h"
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
    e.id = to_u128(r.ulid);
    e.parent = to_u128(r.parent_ulid);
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
    const fs::Path& path = db.episodes->journal_path();
    if (!fs::path_exists(path)) return std::vector<ChainEpisode>{};
    // Read-only and from the file as it is now: the database's journal may be appending
    // meanwhile, and a frame it has only half written must neither be cut nor fail the walk.
    // Every frame is decoded, so a damaged one fails the call wherever it lies; the walk needs
    // only the id map, so no full episode index is built.
    auto records = episode::EpisodeJournal::replay(path);
    if (!records) return fail(EngineError::episode(records.error().display()));
    absl::flat_hash_map<episode::EpisodeUlid, size_t> by_id;
    by_id.reserve(records->size());
    for (size_t i = 0; i < records->size(); ++i) by_id.insert_or_assign((*records)[i].ulid, i);  // the last copy wins

    // From the start along parent links; the end record, when reached, is included. The walk
    // also ends at an unknown id, a root, a repeated id (a cycle) or the limit.
    const uint32_t max_steps = query.limit == 0 ? UINT32_MAX : query.limit;
    const bool has_end = query.end.has_value();
    const episode::EpisodeUlid end = to_ulid(query.end.value_or(U128{}));
    std::vector<ChainEpisode> out;
    absl::flat_hash_set<episode::EpisodeUlid> visited;
    episode::EpisodeUlid current = to_ulid(query.start);
    while (out.size() < max_steps && visited.insert(current).second) {
        auto it = by_id.find(current);
        if (it == by_id.end()) break;
        episode::EpisodeRecord& r = (*records)[it->second];
        const bool last = (has_end && current == end) || r.parent_ulid.is_zero();
        current = r.parent_ulid;
        out.push_back(chain_episode_of(r.clone()));
        if (last) break;
    }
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
    ep.ulid = to_ulid(id);
    ep.parent_ulid = to_ulid(input.parent);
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
