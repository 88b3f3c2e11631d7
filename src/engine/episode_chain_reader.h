// A GetEpisodeChain walk read a chunk at a time, so that a streamed chain holds one chunk of
// rows and not the whole chain.
//
// What a chunked walk sees under concurrent writes: each step looks its episode up when its
// chunk is read, as a whole walk does step by step. An episode's parent never changes once it
// is recorded, so the rows are those of a walk at the open, except where the walk reaches an
// id that was missing then (a parent named before it was recorded): that episode is found
// once it is there. A database that closes meanwhile ends the read with the error a new walk
// would meet.
#pragma once

#include <functional>
#include <vector>

#include "core/error.h"
#include "engine/find_reader.h"
#include "engine/values.h"
#include "episode/chain.h"

namespace orvanel::engine {

// The next rows of the walk within the bound (at least one unless it is over; none at the end).
using EpisodeChainReader = std::move_only_function<Result<std::vector<ChainEpisode>>(ChunkBound)>;

// The bytes a chain row weighs in a chunk: its actor and record ids.
size_t chain_weight(const ChainEpisode& episode);

// The walk's next rows within `bound`, each looked up with `find`.
std::vector<ChainEpisode> chain_chunk(episode::ChainWalk& walk, const episode::ChainLookup& find, ChunkBound bound);

}  // namespace orvanel::engine
