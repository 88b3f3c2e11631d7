// The engine's episode operations over one open database: listing, querying and chaining
// episodes, recording episodes and intents, and reading the node-state roll-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coord/node_state.h"
#include "core/conflict_class.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/u128.h"
#include "engine/database.h"
#include "engine/queries.h"
#include "episode/index.h"
#include "episode/query.h"
#include "episode/ulid.h"

namespace orvanel::engine {

inline episode::EpisodeUlid to_ulid(U128 id) { return {id.low, id.high}; }
inline U128 to_u128(episode::EpisodeUlid id) { return {id.lo, id.hi}; }

// The reply row of one listed or queried episode.
inline EpisodeRow episode_row_of(const episode::EpisodeSummary& s) {
    return EpisodeRow{to_u128(s.ulid), s.actor, s.valid_from_micros, s.episode_id,
                      static_cast<ConflictClass>(s.conflict_class), s.intent};
}

// What publish_intent answers.
struct IntentOutcome {
    uint64_t intent_id = 0;
    ConflictClass conflict_class = ConflictClass::None;
    friend bool operator==(const IntentOutcome&, const IntentOutcome&) = default;
};

// What record_episode answers.
struct RecordEpisodeOutcome {
    uint64_t subject_count = 0;  // number of subject record ids of the request
    U128 id;                     // low half the intent id, high half the payload's length in bytes
    uint32_t sequence = 0;       // the journal's frame number for the episode
    ConflictClass conflict_class = ConflictClass::None;
    friend bool operator==(const RecordEpisodeOutcome&, const RecordEpisodeOutcome&) = default;
};

// One episode of a chain walk, as the journal holds it.
struct ChainEpisode {
    U128 id;
    U128 parent;  // 0 for a root
    uint8_t intent = 0;
    ConflictClass conflict_class = ConflictClass::None;
    std::string actor;
    std::vector<Rid> subject_rids;
    std::vector<Rid> propagation_rids;
    int64_t valid_from = 0;       // the record header's valid_at
    uint64_t record_trailer = 0;  // the record's last 64-bit value
    friend bool operator==(const ChainEpisode&, const ChainEpisode&) = default;
};

// One co-change partner of a node.
struct CoChangeEntry {
    Rid partner;
    uint64_t count = 0;
    int64_t last_micros = 0;  // the roll-up's newest event id of the node when it kept no time
    float score = 0.0f;       // the count as a float
    friend bool operator==(const CoChangeEntry&, const CoChangeEntry&) = default;
};

struct CoChangeContext {
    std::vector<CoChangeEntry> partners;  // in the roll-up's order
    uint64_t recent_event_count = 0;      // events the roll-up holds for the node (0 to 32)
    friend bool operator==(const CoChangeContext&, const CoChangeContext&) = default;
};

struct CoChangeQuery {
    Rid rid;
    uint32_t top_n = 0;
    int64_t since_micros = INT64_MIN;  // the smallest value: no lower bound
    std::optional<int64_t> until_micros;
    float min_score = 0.0f;
};

// The co-change window: until - since when both bounds are given and the span is positive.
std::optional<int64_t> co_change_window_micros(int64_t since_micros, std::optional<int64_t> until_micros);

// The episode summaries that pass the filter, in recording order.
Result<std::vector<episode::EpisodeSummary>> stream_episodes(const Database& db,
                                                             const episode::EpisodeStreamFilter& filter);

// One page of the query, under the query index's read lock.
Result<episode::EpisodeQueryPage> query_episodes(const Database& db, const episode::EpisodeQuery& query);

// The chain from `start` along parent links, read from the journal file as it is on disk now:
// a missing journal gives an empty list; a frame still being appended ends the walk. Limit 0
// means 4,294,967,295. A failure to read or decode the file is Episode with its display text.
Result<std::vector<ChainEpisode>> get_episode_chain(const Database& db, const EpisodeChainQuery& query);

// Registers the intent and journals it as an episode (id: intent id, 0). The intent stays
// registered when the journal write fails; the roll-up is fed only after a write.
Result<IntentOutcome> publish_intent(Database& db, const IntentInput& input);

// Registers the episode as an intent and journals it (id: intent id, payload length). The
// payload, its compression flag and the touched properties are not stored.
Result<RecordEpisodeOutcome> record_episode(Database& db, const EpisodeInput& input);

// The node's state in the roll-up; null when it holds none.
Result<std::shared_ptr<const coord::NodeStateSnapshot>> get_node_state(const Database& db, Rid rid);

Result<CoChangeContext> get_co_change_context(const Database& db, const CoChangeQuery& query);

}  // namespace orvanel::engine
