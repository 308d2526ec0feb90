/*
 * Clips each date's values to that date's lower and upper linear quantiles. CrossSection gathers
 * the row's kept values and their columns, a sorted copy of those values yields the two bounds,
 * and cells that were not gathered stay NaN.
 */
#include "kernels/winsorize.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "kernels/cross_section.h"
#include "kernels/sorted_quantile.h"

namespace orvanta::kernels {

void winsorize_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe, double lower,
                    double upper, const MutableMatrixView<double>& out) {
    CrossSection section(f, universe);
    RowMembers row;
    std::vector<double> sorted;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < f.rows; ++i) {
        fill_row(out, i, nan);
        section.gather(i, row);
        const auto n = static_cast<std::int64_t>(row.values.size());
        if (n == 0) continue;
        sorted.assign(row.values.begin(), row.values.end());
        std::sort(sorted.begin(), sorted.end());
        const double low = linear_quantile(sorted.data(), n, lower);
        const double high = linear_quantile(sorted.data(), n, upper);
        for (std::int64_t k = 0; k < n; ++k)
            out(i, row.cols[k]) = std::min(std::max(row.values[k], low), high);
    }
}

}  // namespace orvanta::kernels
