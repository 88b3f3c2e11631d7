// The cosine of two vectors in double precision, for the vectors whose squares leave the range of
// 32-bit floats (values near 1e-25 or 1e20): every pair of finite f32 vectors is compared by its
// directions alone. Both engines' scores fall back to it.
#pragma once

#include <cmath>
#include <cstddef>

namespace orvanel {

// 0 when either vector is zero (or empty). Sums run in index order.
inline double wide_cosine(const float* a, const float* b, size_t n) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    if (aa == 0.0 || bb == 0.0) return 0.0;
    return ab / (std::sqrt(aa) * std::sqrt(bb));
}

}  // namespace orvanel
