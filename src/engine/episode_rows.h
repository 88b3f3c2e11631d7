// The episode values both engines hand out, made from the episode module's records, summaries
// and node-state roll-up in one way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "coord/node_state.h"
#include "core/u128.h"
#include "engine/queries.h"
#include "engine/values.h"
#include "episode/index.h"
#include "episode/query.h"
#include "episode/record.h"
#include "episode/ulid.h"

namespace orvanel::engine {

inline std::vector<uint64_t> raw_rids(const std::vector<Rid>& rids) {
    std::vector<uint64_t> out;
    out.reserve(rids.size());
    for (Rid r : rids) out.push_back(r.raw());
    return out;
}

// The reply row of one listed or queried episode.
inline EpisodeRow episode_row_of(const episode::EpisodeSummary& s) {
    return EpisodeRow{s.ulid, s.actor, s.valid_from_micros, s.episode_id,
                      static_cast<ConflictClass>(s.conflict_class), s.intent};
}

// The reply page of one query page.
inline EpisodePage episode_page_of(const episode::EpisodeQueryPage& page) {
    EpisodePage out;
    out.rows.reserve(page.rows.size());
    for (const auto& s : page.rows) out.rows.push_back(episode_row_of(s));
    out.next_after = page.next_after;
    return out;
}

// One row of a chain walk.
ChainEpisode chain_episode_of(episode::EpisodeRecord r);

// The co-change window: until - since when both bounds are given and the span is positive.
std::optional<int64_t> co_change_window_micros(int64_t since_micros, std::optional<int64_t> until_micros);

// The roll-up's co-change rows for the query's node (top_n passed as given), each with its
// count as the score and the node's newest event id where it kept no time, and the node's
// recent event count.
CoChangeContext co_change_context(const coord::NodeStateRollup& rollup, const CoChangeQuery& query);

}  // namespace orvanel::engine
