// Quantiles of sorted values with numpy's default ("linear") method, computed with the same
// floating-point steps so that results match numpy and pandas to the last bit.
#pragma once

#include <cmath>
#include <cstdint>

namespace orvanta::kernels {

// numpy's lerp: from the nearer end, so that t = 1 gives b exactly.
inline double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// The q-quantile (q in [0, 1]) of sorted[0..n), n >= 1.
inline double linear_quantile(const double* sorted, std::int64_t n, double q) {
    const double virtual_index = static_cast<double>(n - 1) * q;
    if (virtual_index >= static_cast<double>(n - 1)) return sorted[n - 1];
    const double below = std::floor(virtual_index);
    const auto k = static_cast<std::int64_t>(below);
    return lerp(sorted[k], sorted[k + 1], virtual_index - below);
}

}  // namespace orvanta::kernels
