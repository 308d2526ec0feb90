// Compounded returns over the days after each date.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// The forward returns of one row at a time, for a kernel that consumes them row by row and
// so never needs the whole matrices.
class ForwardRows {
   public:
    // periods >= 1, in any order, none repeated.
    ForwardRows(const MatrixView<double>& r, const std::vector<std::int64_t>& periods);

    // Computes row t of every period; row(k) is then valid until the next call.
    void compute(std::int64_t t);
    const double* row(std::size_t k) const { return rows_[k].data(); }

   private:
    MatrixView<double> r_;
    std::vector<std::int64_t> periods_;
    std::vector<std::size_t> ascending_;  // positions of periods_, shortest first
    std::vector<double> growth_;
    std::vector<std::vector<double>> rows_;
};

// out[k](t, j) = (1 + r(t+1, j)) * ... * (1 + r(t+periods[k], j)) - 1: the return from the
// close of row t to the close of row t + periods[k]. NaN where the window runs past the last
// row or holds a NaN return. One product serves every period (ascending, >= 1), so the
// rows are read once for all of them.
void forward_returns(const MatrixView<double>& r, const std::vector<std::int64_t>& periods,
                     const std::vector<MutableMatrixView<double>>& out);

}  // namespace orvanta::kernels
