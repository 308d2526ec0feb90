// The cross-section of one date: the cells of a row that take part in a computation. A cell
// takes part when its value is present and its stock is inside the universe on that date.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"
#include "kernels/row_reader.h"

namespace orvanta::kernels {

// The universe mask of a matrix read row by row; a view without data holds every cell.
class UniverseRows {
   public:
    explicit UniverseRows(const MatrixView<Flag>& universe)
        : reader_(universe), masked_(universe.data != nullptr) {}
    // Row i of the mask, or nullptr when every cell is inside.
    const Flag* row(std::int64_t i) { return masked_ ? reader_.row(i) : nullptr; }

   private:
    RowReader<Flag> reader_;
    bool masked_;
};

// One row's members, reused from row to row so that a pass allocates once.
struct RowMembers {
    std::vector<std::int64_t> cols;
    std::vector<double> values;
};

// Which values count as present: any but NaN (infinities rank as the extremes they are), or
// only finite ones (where an infinity would poison an interpolated edge or a mean).
enum class Present { not_nan, finite };

// A factor matrix and its universe, read row by row.
class CrossSection {
   public:
    CrossSection(const MatrixView<double>& f, const MatrixView<Flag>& universe)
        : values_(f), universe_(universe), cols_(f.cols) {}

    // The present cells of row i inside the universe, in column order.
    void gather(std::int64_t i, RowMembers& members, Present present = Present::not_nan);

   private:
    RowReader<double> values_;
    UniverseRows universe_;
    std::int64_t cols_;
};

// Row i of `out` set to `value`.
void fill_row(const MutableMatrixView<double>& out, std::int64_t i, double value);

}  // namespace orvanta::kernels
