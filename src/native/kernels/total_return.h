// What one share earns per day, as a ratio of the previous close, with the daily loop's
// arithmetic (split-adjusted close plus cash dividend), and the price index it compounds to.
#pragma once

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

struct TotalReturnInputs {
    MatrixView<double> close;
    MatrixView<double> prev_close;
    MatrixView<double> split;     // NaN = no split (1)
    MatrixView<double> dividend;  // NaN = no dividend (0)
};

// out(i, j) = (split * close + dividend) / prev_close - 1; NaN where the close is missing or
// the previous close is missing, zero or negative (the loop sizes no position there).
void total_return(const TotalReturnInputs& in, const MutableMatrixView<double>& out);

// A total-return price index per column: the first finite close of the column, then
// compounded by (1 + r) each later day; a day without a return carries the last level.
// NaN before the first finite close.
void total_return_index(const MatrixView<double>& close, const MatrixView<double>& returns,
                        const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
