// Metric edge cases, index-order sums, and the many-rows kernels against the scalar metric.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "hnsw/distance.h"

namespace orvanel::hnsw {
namespace {

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(Distance, EdgeCases) {
    struct Case {
        const char* name;
        DistanceMetric metric;
        std::vector<float> a, b;
        float want;
    };
    const Case cases[] = {
        {"cosine of empty vectors", kMetricCosine, {}, {}, 1.0f},
        {"cosine of zero vectors", kMetricCosine, {0, 0}, {0, 0}, 1.0f},
        {"cosine with one zero side", kMetricCosine, {0, 0}, {3, 4}, 1.0f},
        {"cosine of opposite vectors", kMetricCosine, {1, 0}, {-1, 0}, 2.0f},
        {"cosine of equal vectors", kMetricCosine, {3, 4}, {3, 4}, 0.0f},
        {"negative dot", kMetricNegativeDot, {1, 2}, {3, 4}, -11.0f},
        {"euclidean of empty vectors", kMetricEuclidean, {}, {}, 0.0f},
        {"euclidean", kMetricEuclidean, {0, 0}, {3, 4}, 5.0f},
        {"metric byte 7 is euclidean", 7, {0, 0}, {3, 4}, 5.0f},
        {"metric byte 255 is euclidean", 255, {1}, {-1}, 2.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(distance(c.metric, c.a, c.b), c.want) << c.name;
    }
    float neg_empty = distance(kMetricNegativeDot, {}, {});
    EXPECT_EQ(bits(neg_empty), bits(-0.0f)) << "negative dot of empty vectors is -0.0";
}

// Cosine depends on directions alone: scaling either side by a factor whose squares leave the
// f32 range (or make the denominator's constant matter) gives the score of the unscaled pair.
TEST(Distance, CosineOfScaledVectorsIsTheCosineOfTheirDirections) {
    const std::vector<float> a = {0.6f, -0.8f, 0.0f, 0.25f}, b = {0.5f, 0.5f, -0.5f, 0.5f};
    const float want = distance(kMetricCosine, a, b);
    const float scales[] = {1.0f, 1e-3f, 1e-20f, 1e-25f, 1e-42f, 1e20f, 1e30f, 3e38f};
    for (float sa : scales) {
        for (float sb : scales) {
            std::vector<float> x = a, y = b;
            for (float& v : x) v *= sa;
            for (float& v : y) v *= sb;
            // A denormal scale keeps only a few bits of each value: its direction moves a little.
            const float tolerance = sa < 1e-38f || sb < 1e-38f ? 2e-2f : 1e-6f;
            EXPECT_NEAR(distance(kMetricCosine, x, y), want, tolerance) << sa << " x " << sb;
            EXPECT_NEAR(distance(kMetricCosine, x, x), 0.0f, 1e-6f) << sa;
        }
    }
}

// 1e8 + 1 rounds back to 1e8 in f32, so the in-order sum is 0 while any regrouping that adds
// the two large terms first gives 1.
TEST(Distance, SumsRunInIndexOrder) {
    std::vector<float> a = {1e8f, 1.0f, -1e8f, 0, 0, 0, 0, 0, 0};
    std::vector<float> ones(a.size(), 1.0f);
    EXPECT_EQ(distance(kMetricNegativeDot, a, ones), -0.0f);
    const float* rows[1] = {a.data()};
    float out;
    dot_many(ones.data(), rows, 1, a.size(), &out);
    EXPECT_EQ(out, 0.0f);
}

TEST(Distance, ManyRowsMatchTheScalarMetricBitForBit) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 10.0f);
    for (size_t dims : {1u, 7u, 8u, 9u, 16u, 33u, 64u, 130u}) {
        std::vector<std::vector<float>> rows(19, std::vector<float>(dims));
        for (auto& r : rows) {
            for (float& x : r) x = normal(rng);
        }
        rows[3][0] = std::numeric_limits<float>::quiet_NaN();
        rows[5][dims - 1] = std::numeric_limits<float>::infinity();
        std::vector<float> q(dims);
        for (float& x : q) x = normal(rng);
        float qn = vector_norm(q.data(), dims);
        for (size_t count : {1u, 5u, 8u, 11u, 19u}) {
            std::vector<const float*> ptrs;
            for (size_t j = 0; j < count; ++j) ptrs.push_back(rows[j].data());
            std::vector<float> dots(count), diffs(count);
            dot_many(q.data(), ptrs.data(), count, dims, dots.data());
            sq_diff_many(q.data(), ptrs.data(), count, dims, diffs.data());
            for (size_t j = 0; j < count; ++j) {
                float rn = vector_norm(rows[j].data(), dims);
                for (DistanceMetric m : {kMetricCosine, kMetricNegativeDot, kMetricEuclidean}) {
                    float sum = m == kMetricEuclidean ? diffs[j] : dots[j];
                    EXPECT_EQ(bits(finish_distance(m, sum, qn, rn)), bits(distance(m, q, rows[j])))
                        << "dims " << dims << " count " << count << " row " << j << " metric " << int(m);
                }
            }
        }
    }
}

TEST(DistanceDeathTest, DifferentLengthsAreABrokenInvariant) {
    std::vector<float> a = {1, 2}, b = {1};
    EXPECT_DEATH(distance(kMetricEuclidean, a, b), "left == right");
}

}  // namespace
}  // namespace orvanel::hnsw
