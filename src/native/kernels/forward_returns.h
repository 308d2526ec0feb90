// Compounded returns over the days after each date.
#pragma once

#include <cstdint>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// out(t, j) = (1 + r(t+1, j)) * ... * (1 + r(t+period, j)) - 1: the return from the close of
// row t to the close of row t + period. NaN where the window runs past the last row or holds
// a NaN return.
void forward_returns(const MatrixView<double>& r, std::int64_t period,
                     const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
