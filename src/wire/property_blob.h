// The typed-property blob at the head of a stored record body:
//   FE ED BE EF | u32 L (little-endian) | PropertiesBlock (L bytes) | the client's body
// Every writer of a client body goes through build_stored_body (or
// store_body_without_properties), and every reader through decode_typed_properties (or
// stored_client_body), so that a client body that itself begins with FE ED BE EF survives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/properties.h"
#include "core/record.h"

namespace orvanel::wire {

inline constexpr uint8_t kPropertyMagic[4] = {0xFE, 0xED, 0xBE, 0xEF};
inline constexpr size_t kPropertyPrefixSize = 8;

struct DecodedBody {
    Bytes body;             // the client's body (a copy)
    Properties properties;  // unique keys: a key seen again keeps its place, takes the later value
    friend bool operator==(const DecodedBody&, const DecodedBody&) = default;
};

// Whether a stored body begins with the blob's magic: a body without it carries no properties.
bool has_property_blob(std::span<const uint8_t> stored);

// Splits a stored body into the client's body and its typed properties. Errors are Codec:
// "property prefix: truncated len field", "property prefix: declared length exceeds stored
// bytes", "property prefix decode: " + the decode error text, "property decode: " + the
// conversion error's display text. Reads only the given bytes.
Result<DecodedBody> decode_typed_properties(std::span<const uint8_t> stored);

// The client's body inside a stored body, without decoding the properties (for readers that
// need only the body, such as vector indexing). Same prefix errors as above.
Result<std::span<const uint8_t>> stored_client_body(std::span<const uint8_t> stored);

// Exact length of the PropertiesBlock that build_stored_body writes for these properties.
uint64_t properties_block_encoded_len(std::span<const TypedProperty> properties);

// The stored body of a client body without properties: unchanged, except that a body that
// begins with FE ED BE EF gets an empty prefix (FE ED BE EF 00 00 00 00) so that readers give
// it back whole instead of reading it as a blob.
Bytes store_body_without_properties(std::span<const uint8_t> client_body);
// The same, taking the body over when it is stored as it is (no copy).
Bytes store_body_without_properties(Bytes&& client_body);

// The stored body of a create with typed properties. An empty list stores the body as
// store_body_without_properties does, for any kind; properties on kinds other than Node, Edge
// and Episode are refused with Codec "typed properties are only supported on Node, Edge, and
// Episode records; got <kind>".
Result<Bytes> build_stored_body(RecordKind kind, std::span<const TypedProperty> properties,
                                std::span<const uint8_t> client_body);

}  // namespace orvanel::wire
