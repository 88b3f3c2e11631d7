// Scalar metrics and the many-rows kernels; built with -ffp-contract=off so no sum is fused.
#include "hnsw/distance.h"

#include <immintrin.h>

#include <cmath>
#include <string>

#include "core/check.h"
#include "core/wide_cosine.h"

namespace orvanel::hnsw {

namespace {

// Measures how far apart float vectors are, either one pair at a time or one query against many
// rows. The pairwise entry returns a finished distance for the chosen metric, while the many-row
// entries return raw sums that their caller still has to finish. Those entries share one template
// that splits the rows into batches of sixteen and eight for AVX2, or falls back to the scalar
// loops. Every path adds a row's terms one by one in index order, so a row's sum does not depend
// on the batch it landed in.
float dot_scalar(const float* a, const float* b, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

float sq_diff_scalar(const float* a, const float* b, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

// Eight rows side by side: after the transpose, register k holds element i + k of every row,
// so lane j keeps accumulating row j's sum in index order.
#define ORVANEL_TRANSPOSE8(r0, r1, r2, r3, r4, r5, r6, r7)                                 \
    do {                                                                                   \
        __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);           \
        __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);           \
        __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);           \
        __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);           \
        __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE); \
        __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE); \
        __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE); \
        __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE); \
        r0 = _mm256_permute2f128_ps(u0, u4, 0x20);                                         \
        r1 = _mm256_permute2f128_ps(u1, u5, 0x20);                                         \
        r2 = _mm256_permute2f128_ps(u2, u6, 0x20);                                         \
        r3 = _mm256_permute2f128_ps(u3, u7, 0x20);                                         \
        r4 = _mm256_permute2f128_ps(u0, u4, 0x31);                                         \
        r5 = _mm256_permute2f128_ps(u1, u5, 0x31);                                         \
        r6 = _mm256_permute2f128_ps(u2, u6, 0x31);                                         \
        r7 = _mm256_permute2f128_ps(u3, u7, 0x31);                                         \
    } while (0)

// Computes eight sums at once, one per lane; kDiff chooses squared differences over products. All
// eight row pointers must be readable for n floats, even when the caller needs fewer results.
template <bool kDiff>
__attribute__((target("avx2"))) void many8_avx2(const float* q, const float* const* r, size_t n, float* out) {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    // With n = 20 this handles elements 0 to 15 in two blocks and leaves 16 to 19 to the scalar
    // tail.
    for (; i + 8 <= n; i += 8) {
        __m256 v0 = _mm256_loadu_ps(r[0] + i), v1 = _mm256_loadu_ps(r[1] + i);
        __m256 v2 = _mm256_loadu_ps(r[2] + i), v3 = _mm256_loadu_ps(r[3] + i);
        __m256 v4 = _mm256_loadu_ps(r[4] + i), v5 = _mm256_loadu_ps(r[5] + i);
        __m256 v6 = _mm256_loadu_ps(r[6] + i), v7 = _mm256_loadu_ps(r[7] + i);
        ORVANEL_TRANSPOSE8(v0, v1, v2, v3, v4, v5, v6, v7);
        __m256 cols[8] = {v0, v1, v2, v3, v4, v5, v6, v7};
        for (int k = 0; k < 8; ++k) {
            // One query element is spread over all lanes and meets that same element of the eight
            // rows. Float addition is not associative, so summing along a row in vector form and
            // folding the lanes afterwards could round differently from the scalar loop.
            __m256 qk = _mm256_broadcast_ss(q + i + k);
            if constexpr (kDiff) {
                __m256 d = _mm256_sub_ps(qk, cols[k]);
                acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
            } else {
                acc = _mm256_add_ps(acc, _mm256_mul_ps(qk, cols[k]));
            }
        }
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    // The tail goes on from the spilled sums instead of starting a separate one, which keeps the
    // index order unbroken.
    for (; i < n; ++i) {
        for (int j = 0; j < 8; ++j) {
            if constexpr (kDiff) {
                float d = q[i] - r[j][i];
                lanes[j] += d * d;
            } else {
                lanes[j] += q[i] * r[j][i];
            }
        }
    }
    for (int j = 0; j < 8; ++j) out[j] = lanes[j];
}

// Two groups of eight rows with independent accumulators, so the add chains of the two
// groups overlap instead of waiting on each other.
template <bool kDiff>
__attribute__((target("avx2"))) void many16_avx2(const float* q, const float* const* r, size_t n, float* out) {
    __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 cols[2][8];
        for (int g = 0; g < 2; ++g) {
            // Group 0 covers rows 0 to 7 and group 1 rows 8 to 15; the same split places their
            // sums in lanes and out.
            const float* const* rg = r + 8 * g;
            __m256 v0 = _mm256_loadu_ps(rg[0] + i), v1 = _mm256_loadu_ps(rg[1] + i);
            __m256 v2 = _mm256_loadu_ps(rg[2] + i), v3 = _mm256_loadu_ps(rg[3] + i);
            __m256 v4 = _mm256_loadu_ps(rg[4] + i), v5 = _mm256_loadu_ps(rg[5] + i);
            __m256 v6 = _mm256_loadu_ps(rg[6] + i), v7 = _mm256_loadu_ps(rg[7] + i);
            ORVANEL_TRANSPOSE8(v0, v1, v2, v3, v4, v5, v6, v7);
            cols[g][0] = v0, cols[g][1] = v1, cols[g][2] = v2, cols[g][3] = v3;
            cols[g][4] = v4, cols[g][5] = v5, cols[g][6] = v6, cols[g][7] = v7;
        }
        for (int k = 0; k < 8; ++k) {
            __m256 qk = _mm256_broadcast_ss(q + i + k);
            // Both groups take step k before either moves to k + 1, so neighbouring additions
            // belong to different accumulators.
            for (int g = 0; g < 2; ++g) {
                if constexpr (kDiff) {
                    __m256 d = _mm256_sub_ps(qk, cols[g][k]);
                    acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(d, d));
                } else {
                    acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(qk, cols[g][k]));
                }
            }
        }
    }
    alignas(32) float lanes[16];
    _mm256_store_ps(lanes, acc[0]);
    _mm256_store_ps(lanes + 8, acc[1]);
    for (; i < n; ++i) {
        for (int j = 0; j < 16; ++j) {
            if constexpr (kDiff) {
                float d = q[i] - r[j][i];
                lanes[j] += d * d;
            } else {
                lanes[j] += q[i] * r[j][i];
            }
        }
    }
    for (int j = 0; j < 16; ++j) out[j] = lanes[j];
}

// The processor is asked once and the answer kept. The kernels above are compiled for AVX2
// whatever the build targets, so they may be called only after this returns true.
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Writes one sum per row to out, which needs room for count floats. For 29 rows, one batch of
// sixteen and one of eight leave j at 24; the last batch then starts at row 21 and writes slots 21
// to 23 a second time with the same values.
template <bool kDiff>
void many(const float* q, const float* const* rows, size_t count, size_t dims, float* out) {
    size_t j = 0;
    if (have_avx2()) {
        for (; j + 16 <= count; j += 16) many16_avx2<kDiff>(q, rows + j, dims, out + j);
        for (; j + 8 <= count; j += 8) many8_avx2<kDiff>(q, rows + j, dims, out + j);
        if (j < count && count >= 8) {
            // The last rows again as one full batch (a few are measured twice, results equal).
            size_t start = count - 8;
            many8_avx2<kDiff>(q, rows + start, dims, out + start);
            return;
        }
        // Only counts below 8 get here, with j still 0. For 5 rows, slots 5 to 7 repeat row 0 so
        // that the kernel has valid pointers to read.
        if (j < count) {
            const float* padded[8];
            float tmp[8];
            for (size_t k = 0; k < 8; ++k) padded[k] = rows[j + (k < count - j ? k : 0)];
            many8_avx2<kDiff>(q, padded, dims, tmp);
            // The kernel always writes eight results, so they go through tmp and only the real
            // rows are copied; out may have no room for the rest.
            for (size_t k = 0; j + k < count; ++k) out[j + k] = tmp[k];
            return;
        }
        return;
    }
    for (; j < count; ++j) {
        out[j] = kDiff ? sq_diff_scalar(q, rows[j], dims) : dot_scalar(q, rows[j], dims);
    }
}

}  // namespace

// The subtraction from 1 is done in double and narrowed last, so a small distance between nearly
// parallel vectors is not rounded away early.
float cosine_wide(const float* a, const float* b, size_t n) {
    return static_cast<float>(1.0 - wide_cosine(a, b, n));
}

// The squares are summed in float, so the norm can leave the range even when the components fit: a
// component of 1e20 squares to infinity, and one of 1e-30 squares to 0.
float vector_norm(const float* a, size_t n) {
    return std::sqrt(dot_scalar(a, a, n));
}

// Both vectors must have the same length. A metric that is neither cosine nor negative dot is
// measured as Euclidean distance.
float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        std::string message = "assertion `left == right` failed: distance of vectors of lengths " +
                              std::to_string(a.size()) + " and " + std::to_string(b.size());
        check_failed(message.c_str(), __FILE__, __LINE__);
    }
    size_t n = a.size();
    if (metric == kMetricCosine) {
        float dot = dot_scalar(a.data(), b.data(), n);
        float na = vector_norm(a.data(), n);
        float nb = vector_norm(b.data(), n);
        // Decided from the norms before the float result is formed, since the float dot product
        // and norms are what the wide computation replaces.
        if (cosine_needs_wide(na, nb)) return cosine_wide(a.data(), b.data(), n);
        return finish_distance(metric, dot, na, nb);
    }
    // Negated so that a larger dot product gives a smaller distance, as with the other metrics,
    // where smaller means closer.
    if (metric == kMetricNegativeDot) return -dot_scalar(a.data(), b.data(), n);
    return std::sqrt(sq_diff_scalar(a.data(), b.data(), n));
}

// The sums keep their plain sign, unlike the negative dot metric in distance. Lengths are not
// checked: q and each row must hold dims floats.
void dot_many(const float* q, const float* const* rows, size_t count, size_t dims, float* out) {
    many<false>(q, rows, count, dims, out);
}

// No square root is taken: (0, 0) against (3, 4) gives 25 here, where the Euclidean branch of
// distance gives 5.
void sq_diff_many(const float* q, const float* const* rows, size_t count, size_t dims, float* out) {
    many<true>(q, rows, count, dims, out);
}

}  // namespace orvanel::hnsw
