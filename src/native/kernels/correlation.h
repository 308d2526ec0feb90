// Pearson correlation of paired values.
#pragma once

#include <cstdint>

namespace orvanta::kernels {

// The correlation of x[0..n) and y[0..n), in two passes (means, then centred sums) so that
// values far from zero keep their precision; NaN where either side does not vary.
double pearson(const double* x, const double* y, std::int64_t n);

// The correlation of two sets of average ranks of the same n items (Spearman's rho): both
// have the mean (n + 1) / 2, so one pass suffices. NaN where either side is all ties.
double rank_correlation(const double* x_ranks, const double* y_ranks, std::int64_t n);

}  // namespace orvanta::kernels
