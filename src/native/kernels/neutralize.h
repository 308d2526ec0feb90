// Removing industry means and exposures from a factor, date by date.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// Row i of `out`: the least-squares residual of the factor regressed on industry dummies
// (one group for all stocks when `industry` has no data) and the exposure matrices, over the
// stocks of that date whose factor and exposures are all finite, whose industry code is >= 0
// (codes are 0..groups-1, -1 for none) and that are inside the universe; NaN elsewhere.
// Exposures that add nothing on a date (constant within the industries, or collinear with
// earlier ones) are left out of that date's fit.
void neutralize_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                     const MatrixView<std::int64_t>& industry, std::int64_t groups,
                     const std::vector<MatrixView<double>>& exposures,
                     const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
