/*
 * Computes two correlations of n paired values. `pearson` finds the means in a first pass and the
 * centred sums in a second, and `rank_correlation` skips the first pass because average ranks of n
 * items always have the mean (n + 1) / 2. Both return NaN when either side has zero spread, which
 * covers n of 0 or 1.
 */
#include "kernels/correlation.h"

#include <cmath>
#include <limits>

namespace orvanta::kernels {

double pearson(const double* x, const double* y, std::int64_t n) {
    const auto count = static_cast<double>(n);
    double sx = 0.0, sy = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        sx += x[k];
        sy += y[k];
    }
    const double mx = sx / count, my = sy / count;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double dx = x[k] - mx, dy = y[k] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // A constant side gives a zero sum of squares; for n = 0 the loop never runs and the sums stay
    // 0, so this also returns NaN instead of dividing by zero.
    if (sxx == 0.0 || syy == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return sxy / std::sqrt(sxx * syy);
}

double rank_correlation(const double* x_ranks, const double* y_ranks, std::int64_t n) {
    // Average ranks keep the sum n(n + 1) / 2 even with ties, so the mean is exact: n = 4 gives
    // 2.5.
    const double mean = 0.5 * (static_cast<double>(n) + 1.0);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double dx = x_ranks[k] - mean, dy = y_ranks[k] - mean;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx == 0.0 || syy == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return sxy / std::sqrt(sxx * syy);
}

}  // namespace orvanta::kernels
