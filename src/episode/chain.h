// The parent-chain walk: from an episode towards its ancestors, over a journal's index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "episode/journal.h"

namespace orvanel::episode {

// A copy of the record with the given id, or none.
using ChainLookup = std::function<std::optional<EpisodeRecord>(const EpisodeUlid&)>;

// Records from `start` along parent links, in walk order: the end record when reached is
// included; the walk also ends at an unknown id, a root, a repeated id (a cycle) or `limit`
// records (0 means 4,294,967,295). `find` is asked at most once per id.
std::vector<EpisodeRecord> walk_chain(EpisodeUlid start, std::optional<EpisodeUlid> end, uint32_t limit,
                                      const ChainLookup& find);

// The walk over the journal's index, whose lock is taken per step, so appends may land between
// steps.
std::vector<EpisodeRecord> walk_episode_chain(const EpisodeJournal& journal, EpisodeUlid start,
                                              std::optional<EpisodeUlid> end, uint32_t limit);

}  // namespace orvanel::episode
