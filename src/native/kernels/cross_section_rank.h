// Ranks within a cross-section, with the tie rules of pandas' rank.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/cross_section.h"
#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// order = positions of values[0..n) from smallest to largest; equal values keep their order.
void sort_order(const double* values, std::int64_t n, std::vector<std::int64_t>& order);

// ranks[k] = 1-based rank of values[k]; tied values share the mean of their positions.
void average_ranks(const double* values, std::int64_t n, std::vector<std::int64_t>& order,
                   double* ranks);

// ranks[k] = 1-based rank of values[k]; tied values are ranked in their order of appearance.
void first_ranks(const double* values, std::int64_t n, std::vector<std::int64_t>& order,
                 double* ranks);

// Row-wise average ranks of the cells in the universe (divided by the row's count when
// `pct`); NaN elsewhere.
void rank_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe, bool pct,
               const MutableMatrixView<double>& out);

}  // namespace orvanta::kernels
