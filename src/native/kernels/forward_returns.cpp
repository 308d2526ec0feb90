#include "kernels/forward_returns.h"

#include <limits>

namespace orvanta::kernels {

namespace {

double window_return(const MatrixView<double>& r, std::int64_t t, std::int64_t j,
                     std::int64_t period) {
    double growth = 1.0;  // a NaN return propagates through the product by itself
    for (std::int64_t s = t + 1; s <= t + period; ++s) growth *= 1.0 + r(s, j);
    return growth - 1.0;
}

}  // namespace

void forward_returns(const MatrixView<double>& r, std::int64_t period,
                     const MutableMatrixView<double>& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t last = r.rows - period;  // rows t < last have a full window
    // Walk along the short stride of the input, whichever layout it has.
    if (r.column_major()) {
        for (std::int64_t j = 0; j < r.cols; ++j)
            for (std::int64_t t = 0; t < r.rows; ++t)
                out(t, j) = t < last ? window_return(r, t, j, period) : nan;
        return;
    }
    for (std::int64_t t = 0; t < r.rows; ++t)
        for (std::int64_t j = 0; j < r.cols; ++j)
            out(t, j) = t < last ? window_return(r, t, j, period) : nan;
}

}  // namespace orvanta::kernels
