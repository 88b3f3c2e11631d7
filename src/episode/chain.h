// The parent-chain walk over a journal's index: from an episode towards its ancestors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "episode/journal.h"

namespace orvanel::episode {

// Records from `start` along parent links: the end record when reached is included; the walk
// also ends at an unknown id, a root, a cycle or `limit` records (0 means 4,294,967,295). The
// index lock is taken per step, so appends may land between steps.
std::vector<EpisodeRecord> walk_episode_chain(const EpisodeJournal& journal, EpisodeUlid start,
                                              std::optional<EpisodeUlid> end, uint32_t limit);

}  // namespace orvanel::episode
