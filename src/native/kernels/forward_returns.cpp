/*
 * Compounds returns forward from each row. ForwardRows keeps one running product per column, walks
 * the rows after t once, and copies the product into each period's row when the walk reaches that
 * period's length. forward_returns calls compute for every row and copies the rows out; a
 * row-by-row kernel can call compute and row directly.
 */
#include "kernels/forward_returns.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace orvanta::kernels {

namespace {

// growth[j] *= 1 + r(i, j) over row i; a unit column step lets the loop vectorise.
void grow(const MatrixView<double>& r, std::int64_t i, std::vector<double>& growth) {
    if (r.col_stride == static_cast<std::int64_t>(sizeof(double))) {
        const auto* row = reinterpret_cast<const double*>(r.data + i * r.row_stride);
        for (std::size_t j = 0; j < growth.size(); ++j) growth[j] *= 1.0 + row[j];
        return;
    }
    for (std::size_t j = 0; j < growth.size(); ++j)
        growth[j] *= 1.0 + r(i, static_cast<std::int64_t>(j));
}

}  // namespace

ForwardRows::ForwardRows(const MatrixView<double>& r, const std::vector<std::int64_t>& periods)
    : r_(r), periods_(periods), ascending_(periods.size()) {
    std::iota(ascending_.begin(), ascending_.end(), std::size_t{0});
    // Shortest first, so compute fills the periods in the order their windows end.
    std::sort(ascending_.begin(), ascending_.end(),
              [&](std::size_t a, std::size_t b) { return periods_[a] < periods_[b]; });
    growth_.resize(static_cast<std::size_t>(r.cols));
    rows_.assign(periods.size(), std::vector<double>(static_cast<std::size_t>(r.cols)));
}

void ForwardRows::compute(std::int64_t t) {
    std::fill(growth_.begin(), growth_.end(), 1.0);
    std::size_t next = 0;  // the first period (shortest first) whose window is not complete
    // Stops when every period is filled or the rows run out; e.g. periods {5, 1} write period 1 at
    // s = 1 and period 5 at s = 5, and with only two rows after t, period 5 is left for the NaN
    // fill below.
    for (std::int64_t s = 1; next < ascending_.size() && t + s < r_.rows; ++s) {
        // A NaN return propagates through the product by itself.
        grow(r_, t + s, growth_);
        for (; next < ascending_.size() && periods_[ascending_[next]] == s; ++next) {
            std::vector<double>& row = rows_[ascending_[next]];
            for (std::size_t j = 0; j < row.size(); ++j) row[j] = growth_[j] - 1.0;
        }
    }
    for (; next < ascending_.size(); ++next)
        std::fill(rows_[ascending_[next]].begin(), rows_[ascending_[next]].end(),
                  std::numeric_limits<double>::quiet_NaN());
}

void forward_returns(const MatrixView<double>& r, const std::vector<std::int64_t>& periods,
                     const std::vector<MutableMatrixView<double>>& out) {
    ForwardRows forward(r, periods);
    for (std::int64_t t = 0; t < r.rows; ++t) {
        forward.compute(t);
        for (std::size_t k = 0; k < periods.size(); ++k) {
            const double* row = forward.row(k);
            for (std::int64_t j = 0; j < r.cols; ++j) out[k](t, j) = row[j];
        }
    }
}

}  // namespace orvanta::kernels
