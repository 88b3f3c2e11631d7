// Conversions of the episode and intent requests (RecordEpisode, GetEpisodeChain,
// PublishIntent, the QueryEpisodes filters) into engine values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/episode.h"
#include "api/common.h"
#include "api/requests_episodes.h"
#include "core/conflict_class.h"
#include "core/ids.h"
#include "wire/messages.h"

namespace orvanel::api {

using engine::EpisodeInput;
using engine::EpisodeChainQuery;
using engine::IntentInput;
using engine::EpisodeRow;

// Intent kinds are bytes 1 to 9.
inline constexpr uint32_t kMaxIntentKind = 9;

// The episode id as replies show it: lowercase hexadecimal, most significant digit first,
// no leading zeros or prefix ("0" for id 0).
std::string episode_id_text(U128 id);

// The reply item of one row, with next_cursor empty (QueryEpisodes sets it on a page's last item).
EpisodeStreamItem episode_to_proto(EpisodeRow row);

// "bad intent <intent>", then "ulid must be 16 bytes, got <length>" for parent_ulid.
// durability and fencing_token are the handler's to read; session_id is dropped.
Converted<EpisodeInput> convert_record_episode_request(RecordEpisodeRequest request);

// start_ulid, then end_ulid: "ulid must be 16 bytes, got <length>".
Converted<EpisodeChainQuery> convert_episode_chain_request(EpisodeChainRequest request);

// "bad intent <intent>"; touched_properties never reach the engine.
Converted<IntentInput> convert_intent(wire::Intent intent);

// The QueryEpisodes filters, collected intents first and classes second by the handler; each
// refusal ends its collection and is answered with InvalidArgument:
// "unknown intent discriminant <intent>" (unsigned), "unknown conflict class <class>" (signed).
Converted<std::vector<uint8_t>> parse_intent_filters(std::span<const wire::Intent> intents);
Converted<std::vector<ConflictClass>> parse_conflict_classes(std::span<const int32_t> classes);

}  // namespace orvanel::api
