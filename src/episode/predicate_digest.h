// The 16-byte fingerprint of a QueryEpisodes request's predicates, which ties a paging cursor to
// the query that produced it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wire/messages.h"

namespace orvanel::episode {

using PredicateDigest = std::array<uint8_t, 16>;

// The predicate fields of a QueryEpisodesRequest as decoded, before any value is checked.
// `limit`, `cursor` and `session_id` are not among them: they do not enter the digest.
struct QueryEpisodesPredicates {
    std::span<const std::string> actor_globs = {};
    std::span<const wire::Intent> intents = {};  // only each message's `intent` field counts
    std::span<const uint64_t> touched_rids = {};
    std::optional<wire::TimeRange> time_range = {};
    std::span<const int32_t> conflict_classes = {};
};

// The first 16 bytes of the BLAKE3 hash of a fixed label and the predicates, each list sorted
// first: the order of a list and the page size do not change the digest, any other change does
// (an added duplicate included).
PredicateDigest predicate_digest(const QueryEpisodesPredicates& request);

}  // namespace orvanel::episode
