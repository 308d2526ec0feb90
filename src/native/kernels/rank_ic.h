// Date-by-date correlation of two matrices over the stocks both hold: the information
// coefficient of a factor against forward returns, and a factor's rank autocorrelation.
#pragma once

#include <cstdint>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

enum class Correlation { pearson, spearman };

// out[i] = correlation between row i of `a` and row i - lag of `b` over the columns where
// both cells are finite and inside their universes (each taken at its own row). Spearman
// correlates average ranks computed over those pairs. NaN for i < lag, for fewer than
// `min_pairs` pairs and where either side does not vary.
void correlate_rows(const MatrixView<double>& a, const MatrixView<Flag>& a_universe,
                    const MatrixView<double>& b, const MatrixView<Flag>& b_universe,
                    std::int64_t lag, Correlation method, std::int64_t min_pairs, double* out);

}  // namespace orvanta::kernels
