// Row-wise clipping at quantiles.
#pragma once

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// Each row's cells in the universe clipped to [its lower quantile, its upper quantile]
// (linear interpolation, as Series.quantile); NaN outside the universe and for NaN cells.
// 0 <= lower <= upper <= 1.
void winsorize_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe, double lower,
                    double upper, const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
