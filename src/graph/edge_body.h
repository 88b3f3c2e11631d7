// Reading an Edge record's client body: the JSON form names its endpoints by node UUID, the
// fixed-layout form by record id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/ids.h"

namespace orvanel::graph {

// The endpoints as the body names them: UUID texts in the JSON form, record ids in the fixed form.
struct EdgeBody {
    bool json = false;
    std::string type_name;
    std::string source_uuid;  // JSON form
    std::string target_uuid;  // JSON form
    Rid source;               // fixed form
    Rid target;               // fixed form
};

// Leading JSON whitespace is skipped; a body whose first other byte is "{" is JSON:
//   exactly one object (only whitespace after it) whose top-level members "source", "target"
//   and "kind" are non-empty strings; other members are ignored. A body that names any of
//   those three members more than once is ambiguous and names no edge.
// Any other body is fixed-layout, read from its first byte:
//   u16 L | L bytes of UTF-8 type name | u64 source | u64 target | ignored bytes.
// nullopt when the body names no edge.
std::optional<EdgeBody> parse_edge_body(std::span<const uint8_t> payload);

// The client body of a stored Edge body: the stored body without its typed-property blob, or the
// whole stored body when the blob does not decode.
std::span<const uint8_t> edge_payload(std::span<const uint8_t> stored_body);

}  // namespace orvanel::graph
