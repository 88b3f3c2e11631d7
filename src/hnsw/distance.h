// Distance metrics in exact single precision: every sum runs in index order into one accumulator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hnsw/params.h"

namespace orvanel::hnsw {

// The constant of the cosine denominator: the f32 nearest 1e-12.
inline constexpr float kCosineEpsilon = 1e-12f;

// Smaller is closer. a and b must have the same length (a broken invariant otherwise).
float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b);

// sqrt of the sum of squares in index order: the cosine norm of one vector.
float vector_norm(const float* a, size_t n);

// Many rows against one vector at once. Each row's sum is the same sequence of f32 operations
// as the scalar loop (lanes hold different rows, never parts of one sum), so every result is
// bit-identical to `distance`. Rows are `dims` floats each.
void dot_many(const float* q, const float* const* rows, size_t count, size_t dims, float* out);
void sq_diff_many(const float* q, const float* const* rows, size_t count, size_t dims, float* out);

// Whether single precision cannot give the cosine of two vectors with these norms: a norm whose
// squares underflowed or overflowed (0, infinite, or close), or norms so small together that the
// denominator's constant would decide the score (every such vector would score 1 against all).
// NaN norms count as such.
inline bool cosine_needs_wide(float norm_a, float norm_b) {
    return !(norm_a >= 1e-15f && norm_b >= 1e-15f && norm_a <= 1e18f && norm_b <= 1e18f && norm_a * norm_b >= 1e-5f);
}

// The cosine distance in double precision, without the constant: any two finite f32 vectors
// are scored by their directions alone. A zero vector on either side gives 1.
float cosine_wide(const float* a, const float* b, size_t n);

// Final step of a metric from its sum: cosine needs both norms (of the first and second vector).
// Cosine pairs for which cosine_needs_wide holds must be scored with cosine_wide instead.
inline float finish_distance(DistanceMetric metric, float sum, float norm_a, float norm_b) {
    if (metric == kMetricCosine) return 1.0f - sum / (norm_b * norm_a + kCosineEpsilon);
    if (metric == kMetricNegativeDot) return -sum;
    return std::sqrt(sum);
}

}  // namespace orvanel::hnsw
