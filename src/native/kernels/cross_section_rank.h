// Ranks within a cross-section, with the tie rules of pandas' rank.
#pragma once

#include <cstdint>

#include "kernels/cross_section.h"
#include "kernels/matrix_view.h"
#include "kernels/value_order.h"

namespace orvanta::kernels {

// ranks[k] = 1-based rank of values[k]; tied values share the mean of their positions.
void average_ranks(const double* values, std::int64_t n, ValueOrder& sorter, double* ranks);

// ranks[k] = 1-based average rank of sorted[k], for values already in ascending order.
void sorted_average_ranks(const double* sorted, std::int64_t n, double* ranks);

// Row-wise average ranks of the cells in the universe (divided by the row's count when
// `pct`); NaN elsewhere.
void rank_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe, bool pct,
               const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
