// The episode record: one recorded act of an agent, and its byte form (a journal frame's payload).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/conflict_class.h"
#include "core/error.h"
#include "core/record.h"
#include "episode/ulid.h"

namespace orvanel::episode {

// Intent kinds are bytes 1 to 9; they have no names, only the overlap and lease rules give them
// meaning.
using IntentKind = uint8_t;
inline constexpr bool is_valid_intent(uint8_t v) {
    return v >= 1 && v <= 9;
}

inline constexpr size_t kActorMaxBytes = 65535;
inline constexpr size_t kEpisodeRecordMinBytes = 84;

struct EpisodeRecord {
    RecordHeader header;
    EpisodeUlid ulid;
    EpisodeUlid parent_ulid;  // zero: a root episode
    std::string actor;        // UTF-8, at most 65,535 bytes
    IntentKind intent = 1;
    std::vector<uint64_t> subject_rids;
    std::vector<uint64_t> propagation_rids;
    ConflictClass conflict_class = ConflictClass::None;
    uint64_t trailer = 0;

    // The header every writer of this system stamps on an episode recorded at `valid_at`.
    static RecordHeader header_at(int64_t valid_at);

    // Appends the byte form to `out`. Fails only for an actor over 65,535 bytes, and then `out`
    // holds a partial record for the caller to discard.
    Status encode(std::vector<uint8_t>& out) const;
    // Parses one record from the start of `bytes`; bytes after the trailer are ignored.
    static Result<EpisodeRecord> decode(std::span<const uint8_t> bytes);
    // Exact size of the byte form.
    size_t encoded_size() const {
        return kEpisodeRecordMinBytes + actor.size() + 8 * (subject_rids.size() + propagation_rids.size());
    }
    EpisodeRecord clone() const { return *this; }

    friend bool operator==(const EpisodeRecord&, const EpisodeRecord&) = default;
};

}  // namespace orvanel::episode
