#include "kernels/cross_section.h"

#include <cmath>

namespace orvanta::kernels {

void gather_row(const MatrixView<double>& f, const MatrixView<Flag>& universe, std::int64_t i,
                RowMembers& members, Present present) {
    members.cols.clear();
    members.values.clear();
    for (std::int64_t j = 0; j < f.cols; ++j) {
        const double x = f(i, j);
        const bool absent = present == Present::finite ? !std::isfinite(x) : std::isnan(x);
        if (absent || !in_universe(universe, i, j)) continue;
        members.cols.push_back(j);
        members.values.push_back(x);
    }
}

void fill_row(const MutableMatrixView<double>& out, std::int64_t i, double value) {
    for (std::int64_t j = 0; j < out.cols; ++j) out(i, j) = value;
}

}  // namespace orvanta::kernels
