/*
 * `gather` collects, in column order, the present cells of one row that lie inside the universe
 * into reused vectors; `fill_row` overwrites a whole output row.
 */
#include "kernels/cross_section.h"

#include <cmath>

namespace orvanta::kernels {

void CrossSection::gather(std::int64_t i, RowMembers& members, Present present) {
    // Clearing keeps the vectors' capacity, so later rows reuse the same allocation.
    members.cols.clear();
    members.values.clear();
    const double* row = values_.row(i);
    const Flag* inside = universe_.row(i);
    for (std::int64_t j = 0; j < cols_; ++j) {
        const double x = row[j];
        // not_nan keeps ±infinity, while finite drops it too.
        const bool absent = present == Present::finite ? !std::isfinite(x) : std::isnan(x);
        // A null mask row means every cell is inside.
        if (absent || (inside != nullptr && inside[j] == 0)) continue;
        members.cols.push_back(j);
        members.values.push_back(x);
    }
}

void fill_row(const MutableMatrixView<double>& out, std::int64_t i, double value) {
    for (std::int64_t j = 0; j < out.cols; ++j) out(i, j) = value;
}

}  // namespace orvanta::kernels
