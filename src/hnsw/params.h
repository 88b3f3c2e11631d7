// The parameter set a vector graph is built with: metric byte, codec state and graph sizes.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace orvanel::hnsw {

// One byte; any value other than 0 and 1 measures the Euclidean distance.
using DistanceMetric = uint8_t;
inline constexpr DistanceMetric kMetricCosine = 0;
inline constexpr DistanceMetric kMetricNegativeDot = 1;
inline constexpr DistanceMetric kMetricEuclidean = 2;

// One index-wide offset and scale: every value becomes one byte.
struct Sq8Codec {
    float min = 0.0f;
    float scale = 1.0f;
    friend bool operator==(const Sq8Codec&, const Sq8Codec&) = default;
};

// Every value becomes one bit: set when it is at or above the centroid's value.
struct RaBitQCodec {
    std::vector<float> centroid;  // its length is the codec's dimension count
    float magnitude = 1.0f;
    friend bool operator==(const RaBitQCodec&, const RaBitQCodec&) = default;
};

// none (vectors kept as f32), SQ8 or RaBitQ; fixed for a graph's life.
using VectorCodec = std::variant<std::monostate, Sq8Codec, RaBitQCodec>;

inline constexpr uint64_t kEngineSeed = 0xBAD5EED;

struct HnswParams {
    VectorCodec codec;
    uint64_t m = 16;
    uint64_t ef_construction = 64;
    uint64_t ef_search = 32;
    uint64_t seed = kEngineSeed;
    uint16_t dims = 0;
    DistanceMetric metric = kMetricCosine;
};

}  // namespace orvanel::hnsw
