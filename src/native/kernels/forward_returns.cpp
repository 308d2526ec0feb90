#include "kernels/forward_returns.h"

#include <algorithm>
#include <limits>

namespace orvanta::kernels {

void forward_returns(const MatrixView<double>& r, const std::vector<std::int64_t>& periods,
                     const std::vector<MutableMatrixView<double>>& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> growth(static_cast<std::size_t>(r.cols));
    for (std::int64_t t = 0; t < r.rows; ++t) {
        std::fill(growth.begin(), growth.end(), 1.0);
        std::size_t next = 0;  // the first period whose window is not complete yet
        for (std::int64_t s = 1; next < periods.size(); ++s) {
            if (t + s >= r.rows) break;
            // A NaN return propagates through the product by itself.
            for (std::int64_t j = 0; j < r.cols; ++j) growth[j] *= 1.0 + r(t + s, j);
            for (; next < periods.size() && periods[next] == s; ++next)
                for (std::int64_t j = 0; j < r.cols; ++j) out[next](t, j) = growth[j] - 1.0;
        }
        for (; next < periods.size(); ++next)
            for (std::int64_t j = 0; j < r.cols; ++j) out[next](t, j) = nan;
    }
}

}  // namespace orvanta::kernels
