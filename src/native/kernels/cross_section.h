// The cross-section of one date: the cells of a row that take part in a computation. A cell
// takes part when its value is present and its stock is inside the universe on that date.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// A universe mask; a view without data holds every cell.
inline bool in_universe(const MatrixView<Flag>& universe, std::int64_t i, std::int64_t j) {
    return universe.data == nullptr || universe(i, j) != 0;
}

// One row's members, reused from row to row so that a pass allocates once.
struct RowMembers {
    std::vector<std::int64_t> cols;
    std::vector<double> values;
};

// Which values count as present: any but NaN (infinities rank as the extremes they are), or
// only finite ones (where an infinity would poison an interpolated edge or a mean).
enum class Present { not_nan, finite };

// The present cells of row i inside the universe, in column order.
void gather_row(const MatrixView<double>& f, const MatrixView<Flag>& universe, std::int64_t i,
                RowMembers& members, Present present = Present::not_nan);

// Row i of `out` set to `value`.
void fill_row(const MutableMatrixView<double>& out, std::int64_t i, double value);

}  // namespace orvanta::kernels
