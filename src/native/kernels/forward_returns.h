// Compounded returns over the days after each date.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// out[k](t, j) = (1 + r(t+1, j)) * ... * (1 + r(t+periods[k], j)) - 1: the return from the
// close of row t to the close of row t + periods[k]. NaN where the window runs past the last
// row or holds a NaN return. One product serves every period (ascending, >= 1), so the
// rows are read once for all of them.
void forward_returns(const MatrixView<double>& r, const std::vector<std::int64_t>& periods,
                     const std::vector<MutableMatrixView<double>>& out);

}  // namespace orvanta::kernels
