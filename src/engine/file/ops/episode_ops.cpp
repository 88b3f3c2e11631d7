// Bodies of the episode operations: the episode store, the intent registry and the node-state
// roll-up of one database.
#include "engine/file/ops/episode_ops.h"

#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

#include "core/clock.h"
#include "episode/chain.h"
#include "episode/record.h"
#include "episode/store.h"

namespace orvanel::engine {
namespace {

// A frame with an intent outside 1 to 9 would be written, and then refused by the decoder at
// every later open of the database: refuse it before anything is registered or written.
Status check_intent(uint8_t intent) {
    if (!episode::is_valid_intent(intent)) return fail(EngineError::episode("bad intent " + std::to_string(intent)));
    return {};
}

// Registers the episode's intent while the journal appends it, so that intent ids (the low
// half of episode ids) rise with the journal's order. The id's high half is `high`. The
// intent stays registered whatever becomes of the append.
episode::EpisodeStore::IdStamp register_in_order(Database& db, const std::string& actor, uint8_t intent,
                                                 const std::vector<uint64_t>& subjects, uint64_t high,
                                                 uint64_t& intent_id, ConflictClass& cls) {
    return [&db, &actor, intent, &subjects, high, &intent_id, &cls](episode::EpisodeUlid& ulid,
                                                                    ConflictClass& conflict_class) {
        std::tie(intent_id, cls) = db.intents->register_intent(actor, intent, subjects);
        ulid = {intent_id, high};
        conflict_class = cls;
    };
}

}  // namespace

Result<episode::EpisodeStore::Slice> stream_episodes(const Database& db, const episode::EpisodeStreamFilter& filter,
                                                     EpisodeListRange range) {
    return db.episodes->list_episode_range(filter, range.from, range.count, range.bytes);
}

Result<episode::EpisodeQueryPage> query_episodes(const Database& db, const episode::EpisodeQuery& query) {
    return db.episodes->read_query_index(
        [&](const episode::EpisodeIndex& index) { return episode::run_episode_query(query, index); });
}

Result<episode::EpisodeQueryIds> query_episode_ids(const Database& db, const episode::EpisodeQuery& query) {
    return db.episodes->read_query_index(
        [&](const episode::EpisodeIndex& index) { return episode::episode_query_ids(query, index); });
}

Result<std::vector<ChainEpisode>> get_episode_chain(const Database& db, const EpisodeChainQuery& query) {
    auto records = episode::walk_episode_chain(db.episodes->journal(), query.start, query.end, query.limit);
    std::vector<ChainEpisode> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(chain_episode_of(std::move(r)));
    return out;
}

Result<IntentOutcome> publish_intent(Database& db, const IntentInput& input) {
    ORVANEL_TRY(check_intent(input.intent));
    std::vector<uint64_t> subjects = raw_rids(input.subject_rids);
    episode::NewEpisode ep;
    ep.actor = input.actor;
    ep.intent = input.intent;
    ep.subject_rids = subjects;
    uint64_t intent_id = 0;
    ConflictClass cls = ConflictClass::None;
    ORVANEL_TRY(db.episodes->append_episode(
        std::move(ep), register_in_order(db, input.actor, input.intent, subjects, 0, intent_id, cls)));

    db.node_states->record(static_cast<uint32_t>(intent_id), input.intent, cls, subjects, unix_micros_now());
    return IntentOutcome{intent_id, cls};
}

Result<RecordEpisodeOutcome> record_episode(Database& db, const EpisodeInput& input) {
    ORVANEL_TRY(check_intent(input.intent));
    std::vector<uint64_t> subjects = raw_rids(input.subject_rids);
    episode::NewEpisode ep;
    ep.parent_ulid = input.parent;
    ep.actor = input.actor;
    ep.intent = input.intent;
    ep.subject_rids = subjects;
    ep.propagation_rids = raw_rids(input.propagation_rids);
    uint64_t intent_id = 0;
    ConflictClass cls = ConflictClass::None;
    ORVANEL_ASSIGN(uint32_t sequence,
                   db.episodes->append_episode(std::move(ep), register_in_order(db, input.actor, input.intent, subjects,
                                                                                input.payload.size(), intent_id, cls)));

    db.node_states->record(sequence, input.intent, cls, subjects, unix_micros_now());
    return RecordEpisodeOutcome{subjects.size(), U128{intent_id, input.payload.size()}, sequence, cls};
}

Result<std::shared_ptr<const coord::NodeStateSnapshot>> get_node_state(const Database& db, Rid rid) {
    return db.node_states->node_state(rid.raw());
}

Result<CoChangeContext> get_co_change_context(const Database& db, const CoChangeQuery& query) {
    return co_change_context(*db.node_states, query);
}

}  // namespace orvanel::engine
