/*
 * Computes each cell's total return from its close, previous close, split and dividend, and
 * compounds a return matrix into a price index column by column.
 */
#include "kernels/total_return.h"

#include <cmath>
#include <limits>

namespace orvanta::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double one_return(const TotalReturnInputs& in, std::int64_t i, std::int64_t j) {
    const double prev = in.prev_close(i, j);
    const double close = in.close(i, j);
    // The previous close must be finite and positive because it is the divisor; of the close, only
    // NaN is rejected here.
    if (!std::isfinite(prev) || prev <= 0 || std::isnan(close)) return kNaN;
    const double split_raw = in.split(i, j);
    const double split = std::isnan(split_raw) ? 1.0 : split_raw;
    const double dividend_raw = in.dividend(i, j);
    const double dividend = std::isnan(dividend_raw) ? 0.0 : dividend_raw;
    // The same terms as a held share's profit in the daily loop, over the previous close.
    return ((split * close - prev) + dividend) / prev;
}

}  // namespace

void total_return(const TotalReturnInputs& in, const MutableMatrixView<double>& out) {
    // The loop order follows out's layout so that writes walk memory contiguously; no cell's value
    // depends on the order.
    if (out.column_major()) {
        for (std::int64_t j = 0; j < out.cols; ++j)
            for (std::int64_t i = 0; i < out.rows; ++i) out(i, j) = one_return(in, i, j);
        return;
    }
    for (std::int64_t i = 0; i < out.rows; ++i)
        for (std::int64_t j = 0; j < out.cols; ++j) out(i, j) = one_return(in, i, j);
}

void total_return_index(const MatrixView<double>& close, const MatrixView<double>& returns,
                        const MutableMatrixView<double>& out) {
    for (std::int64_t j = 0; j < out.cols; ++j) {
        double level = kNaN;
        for (std::int64_t i = 0; i < out.rows; ++i) {
            // The level stays NaN until the first finite close. After that, closes are no longer
            // read, and only returns that are not NaN change the level.
            if (std::isnan(level)) {
                const double c = close(i, j);
                if (std::isfinite(c)) level = c;
            } else {
                const double r = returns(i, j);
                if (!std::isnan(r)) level *= 1.0 + r;
            }
            out(i, j) = level;
        }
    }
}

}  // namespace orvanta::kernels
