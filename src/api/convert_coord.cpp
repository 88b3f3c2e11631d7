/*
 * Turns raw request bytes and messages into typed values, or into a refusal text when a check
 * fails. The functions share no state and can be called in any order. Intent kinds are checked by
 * parse_intent_filters, so a lease accepts the same kinds as the episode filters.
 */
#include "api/convert_coord.h"

#include <algorithm>

#include "api/convert_episodes.h"

namespace orvanel::api {

Converted<coord::SessionId> session_id_from_wire(const Bytes& bytes) {
    coord::SessionId id{};
    // Must come before the copy, which writes as many bytes as the input holds into a fixed-size
    // id.
    if (bytes.size() != id.size()) return std::unexpected("session_id must be 16 bytes");
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

Converted<uint8_t> lease_intent_kind(const std::optional<wire::Intent>& intent_kind) {
    if (!intent_kind) return std::unexpected("intent_kind required");
    // The message is viewed as a list of one, so a success holds exactly one kind and front()
    // below has an element to return.
    auto kinds = parse_intent_filters(std::span(&*intent_kind, 1));
    if (!kinds) return std::unexpected(std::move(kinds).error());
    return kinds->front();
}

Converted<std::optional<U128>> parent_intent_from_wire(const Bytes& bytes) {
    if (bytes.empty()) return std::optional<U128>();
    if (bytes.size() != 16) return std::unexpected("parent_intent_ulid must be 16 bytes");
    U128 id;
    // Bytes 0 to 7 shift into the high half and 8 to 15 into the low: 00 01 .. 0f gives high
    // 0x0001020304050607. episode_id_from_wire reads the opposite order, so the two cannot stand
    // in for each other.
    for (size_t i = 0; i < 8; ++i) {
        id.high = (id.high << 8) | bytes[i];
        id.low = (id.low << 8) | bytes[8 + i];
    }
    return std::optional<U128>(id);
}

}  // namespace orvanel::api
