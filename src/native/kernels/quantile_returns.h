// Mean forward return of each equal-count factor bin, date by date.
#pragma once

#include <cstdint>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// Row i of `out` (rows x quantiles): over the stocks whose factor (inside the universe) and
// forward return are both finite on date i, the mean forward return of each bin of
// equal_count_bins(factor), minus the mean over all those stocks when `demeaned`. NaN for an
// empty bin and for a date whose stocks cannot be binned.
void quantile_returns_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                           const MatrixView<double>& fwd, std::int64_t quantiles, bool demeaned,
                           const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
