/*
 * Computes row-wise z-scores. For each row, CrossSection::gather fills values and their column
 * positions, the mean and sample standard deviation come from two passes over those values, and
 * only those columns are written.
 */
#include "kernels/zscore.h"

#include <cmath>
#include <limits>

#include "kernels/cross_section.h"

namespace orvanta::kernels {

void zscore_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                 const MutableMatrixView<double>& out) {
    CrossSection section(f, universe);
    RowMembers row;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < f.rows; ++i) {
        // Filling the row with NaN first leaves every ungathered cell NaN, and whole rows with
        // fewer than two values stay NaN too.
        fill_row(out, i, nan);
        section.gather(i, row);
        const auto n = static_cast<std::int64_t>(row.values.size());
        if (n < 2) continue;
        double sum = 0.0;
        for (double x : row.values) sum += x;
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (double x : row.values) squares += (x - mean) * (x - mean);
        const double std = std::sqrt(squares / static_cast<double>(n - 1));
        for (std::int64_t k = 0; k < n; ++k) out(i, row.cols[k]) = (row.values[k] - mean) / std;
    }
}

}  // namespace orvanta::kernels
