// Portfolio weights picked from a factor, date by date.
#pragma once

#include <cstdint>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// Row i: 1/n on the n largest cells in the universe (1/m over all m of them when m < n), 0
// elsewhere. Equal values go to the column with the smaller tie_rank[j].
void top_n_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                const std::int64_t* tie_rank, std::int64_t n,
                const MutableMatrixView<double>& out);

// Row i: equal weights summing to 1 over the cells in the universe that fall in bin `which`
// (0-based) of equal_count_bins over the finite cells in the universe, 0 elsewhere.
void quantile_weight_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                          std::int64_t quantiles, std::int64_t which,
                          const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
