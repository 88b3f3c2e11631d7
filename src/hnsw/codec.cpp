// SQ8 and RaBitQ coding and the decoding of every stored form; pure functions.
#include "hnsw/codec.h"

#include <cmath>
#include <optional>
#include <string>

#include "core/check.h"

namespace orvanel::hnsw {

// Turns float vectors into the form a node stores and back again. encode_vector picks the form
// from the codec variant: one byte per value for SQ8, one bit per value for RaBitQ, and the floats
// themselves when neither codec is held. decode_vector goes the other way, guided by the encoding
// tag in the stored vector, and refuses a tag that the codec given to it cannot decode.
// decoded_length follows the same refusal rules without producing values. Nothing here keeps state
// between calls.
uint8_t sq8_encode_value(const Sq8Codec& codec, float x) {
    float v = (x - codec.min) * codec.scale;
    if (std::isnan(v)) return 0;
    float r = std::round(v);  // halves away from zero
    // Both bounds are tested on the float because casting a value outside the range of uint8_t is
    // undefined. With min -1 and scale 127.5, x = 2 gives 382.5 and is stored as 255.
    if (r <= 0.0f) return 0;
    if (r >= 255.0f) return 255;
    return static_cast<uint8_t>(r);
}

std::vector<uint8_t> sq8_encode(const Sq8Codec& codec, std::span<const float> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size());
    for (float x : values) out.push_back(sq8_encode_value(codec, x));
    return out;
}

void rabitq_encode(const RaBitQCodec& codec, std::span<const float> values, std::vector<uint8_t>& out) {
    if (values.size() != codec.centroid.size()) {
        std::string message = "RaBitQ::encode: vector dims do not match codec (" + std::to_string(values.size()) +
                              " vs " + std::to_string(codec.centroid.size()) + ")";
        check_failed(message.c_str(), __FILE__, __LINE__);
    }
    out.clear();
    if (values.empty()) return;
    // Ten values take (10 + 7) / 8 = 2 bytes. The zero fill matters, since the loop below only
    // sets bits and leaves the unused high bits of the last byte at 0.
    out.assign((values.size() + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        // A value equal to its centroid entry sets the bit; a NaN compares false and leaves it
        // clear.
        if (values[i] >= codec.centroid[i]) out[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
}

StoredVector encode_vector(const VectorCodec& codec, std::vector<float> values) {
    StoredVector stored;
    if (const auto* sq8 = std::get_if<Sq8Codec>(&codec)) {
        stored.encoding = VectorEncoding::SQ8;
        stored.bytes = sq8_encode(*sq8, values);
    } else if (const auto* rabitq = std::get_if<RaBitQCodec>(&codec)) {
        stored.encoding = VectorEncoding::RaBitQ;
        rabitq_encode(*rabitq, values, stored.bytes);
    } else {
        stored.values = std::move(values);
    }
    return stored;
}

// Must accept and refuse the same forms as decode_vector, or a caller relying on this length would
// meet a decode error later.
std::optional<size_t> decoded_length(const StoredVector& stored, const VectorCodec& codec) {
    switch (stored.encoding) {
        case VectorEncoding::F32:
            return stored.values.size();
        case VectorEncoding::SQ8:
            if (!std::holds_alternative<Sq8Codec>(codec)) return std::nullopt;
            return stored.bytes.size();
        case VectorEncoding::RaBitQ: {
            const auto* rabitq = std::get_if<RaBitQCodec>(&codec);
            if (!rabitq) return std::nullopt;
            size_t d = rabitq->centroid.size();
            if (stored.bytes.size() < (d + 7) / 8) return std::nullopt;
            return d;
        }
    }
    return std::nullopt;
}

Status decode_vector(const StoredVector& stored, const VectorCodec& codec, std::vector<float>& out) {
    out.clear();
    switch (stored.encoding) {
        case VectorEncoding::F32:
            out.assign(stored.values.begin(), stored.values.end());
            return {};
        case VectorEncoding::SQ8: {
            if (std::holds_alternative<RaBitQCodec>(codec)) {
                return fail(EngineError::codec("SQ8-encoded vector present but Hnsw is RaBitQ; logic bug"));
            }
            const auto* sq8 = std::get_if<Sq8Codec>(&codec);
            if (!sq8) {
                return fail(EngineError::codec("SQ8-encoded vector present but Hnsw has no codec; logic bug"));
            }
            // Rounding is not undone: with min -1 and scale 127.5, x = 0 was stored as 128 and
            // comes back as about 0.0039.
            float r = 1.0f / sq8->scale;
            out.reserve(stored.bytes.size());
            for (uint8_t q : stored.bytes) out.push_back(static_cast<float>(q) * r + sq8->min);
            return {};
        }
        case VectorEncoding::RaBitQ: {
            const auto* rabitq = std::get_if<RaBitQCodec>(&codec);
            if (!rabitq) {
                return fail(EngineError::codec("RaBitQ-encoded vector present but Hnsw codec mismatched; logic bug"));
            }
            size_t d = rabitq->centroid.size();
            if (stored.bytes.size() < (d + 7) / 8) {
                return fail(EngineError::codec("RaBitQ-encoded vector holds " + std::to_string(stored.bytes.size()) +
                                               " bytes, its codec needs " + std::to_string((d + 7) / 8)));
            }
            out.reserve(d);
            for (size_t i = 0; i < d; ++i) {
                bool set = (stored.bytes[i >> 3] >> (i & 7)) & 1;
                // Only the side of the centroid survives encoding, so each value comes back as
                // plus or minus the one shared magnitude.
                out.push_back(set ? rabitq->magnitude : -rabitq->magnitude);
            }
            return {};
        }
    }
    // Reached only when the encoding holds a number outside the enumerators.
    return fail(
        EngineError::codec("unknown vector encoding " + std::to_string(static_cast<unsigned>(stored.encoding))));
}

}  // namespace orvanel::hnsw
