// The stored forms of a node's vector (F32, SQ8 bytes, RaBitQ bits) and their encode/decode rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "hnsw/params.h"

namespace orvanel::hnsw {

// The encoding byte that a node record carries.
enum class VectorEncoding : uint8_t { F32 = 0, SQ8 = 1, RaBitQ = 2 };

struct StoredVector {
    VectorEncoding encoding = VectorEncoding::F32;
    std::vector<float> values;   // F32
    std::vector<uint8_t> bytes;  // SQ8: one byte per value; RaBitQ: value i in bit (i & 7) of byte i >> 3
    friend bool operator==(const StoredVector&, const StoredVector&) = default;
};

// Nearest integer to (x - min) * scale, halves away from zero, clamped to [0, 255]; NaN gives 0.
uint8_t sq8_encode_value(const Sq8Codec& codec, float x);
std::vector<uint8_t> sq8_encode(const Sq8Codec& codec, std::span<const float> values);

// Clears `out`, then writes ceil(n / 8) bytes. A vector whose length is not the centroid's is a
// broken invariant.
void rabitq_encode(const RaBitQCodec& codec, std::span<const float> values, std::vector<uint8_t>& out);

// The stored form a graph with this codec keeps for the given values.
StoredVector encode_vector(const VectorCodec& codec, std::vector<float> values);

// Clears `out`, then appends the decoded values. A form the codec cannot decode is refused with a
// Codec error (only a node log written under another codec can bring one).
Status decode_vector(const StoredVector& stored, const VectorCodec& codec, std::vector<float>& out);

// Number of values `decode_vector` yields for this form and codec, or nothing when it refuses it.
// Lets a graph keep out nodes that would not decode to its dimension count.
std::optional<size_t> decoded_length(const StoredVector& stored, const VectorCodec& codec);

}  // namespace orvanel::hnsw
