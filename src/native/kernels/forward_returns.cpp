#include "kernels/forward_returns.h"

#include <limits>

namespace orvanta::kernels {

void forward_returns(const MatrixView<double>& r, std::int64_t period,
                     const MutableMatrixView<double>& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t t = 0; t < r.rows; ++t) {
        if (t + period >= r.rows) {
            for (std::int64_t j = 0; j < r.cols; ++j) out(t, j) = nan;
            continue;
        }
        for (std::int64_t j = 0; j < r.cols; ++j) out(t, j) = 1.0;
        // NaN propagates through the product by itself.
        for (std::int64_t s = t + 1; s <= t + period; ++s)
            for (std::int64_t j = 0; j < r.cols; ++j) out(t, j) *= 1.0 + r(s, j);
        for (std::int64_t j = 0; j < r.cols; ++j) out(t, j) -= 1.0;
    }
}

}  // namespace orvanta::kernels
