// Row-wise standard scores.
#pragma once

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// out = (x - mean) / std over each row's cells in the universe (std with ddof = 1, both in
// two passes as pandas computes them); NaN outside the universe, for NaN cells and for rows
// of fewer than two cells.
void zscore_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                 const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
