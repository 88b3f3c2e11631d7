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
#include "engine/episode_rows.h"
#include "engine/file/database.h"
#include "engine/queries.h"
#include "engine/values.h"
#include "episode/index.h"
#include "episode/query.h"
#include "episode/ulid.h"

namespace orvanel::engine {

// The episode summaries of the range's list positions that pass the filter, in recording order,
// and the list's length.
Result<episode::EpisodeStore::Slice> stream_episodes(const Database& db, const episode::EpisodeStreamFilter& filter,
                                                     EpisodeListRange range);

// One page of the query, under the query index's read lock.
Result<episode::EpisodeQueryPage> query_episodes(const Database& db, const episode::EpisodeQuery& query);
// The same page as ids, for reading its rows a chunk at a time.
Result<episode::EpisodeQueryIds> query_episode_ids(const Database& db, const episode::EpisodeQuery& query);

// The chain from `start` along parent links, looked up step by step in the journal's index:
// the cost follows the chain's length, not the journal's. Episodes are found once they are
// durable. Limit 0 means 4,294,967,295. Never fails.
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
