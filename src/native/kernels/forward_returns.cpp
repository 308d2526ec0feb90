#include "kernels/forward_returns.h"

#include <algorithm>
#include <limits>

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

void store(const MutableMatrixView<double>& out, std::int64_t i,
           const std::vector<double>& growth) {
    if (out.col_stride == static_cast<std::int64_t>(sizeof(double))) {
        auto* row = reinterpret_cast<double*>(out.data + i * out.row_stride);
        for (std::size_t j = 0; j < growth.size(); ++j) row[j] = growth[j] - 1.0;
        return;
    }
    for (std::size_t j = 0; j < growth.size(); ++j)
        out(i, static_cast<std::int64_t>(j)) = growth[j] - 1.0;
}

}  // namespace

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
            grow(r, t + s, growth);
            for (; next < periods.size() && periods[next] == s; ++next) store(out[next], t, growth);
        }
        for (; next < periods.size(); ++next)
            for (std::int64_t j = 0; j < r.cols; ++j) out[next](t, j) = nan;
    }
}

}  // namespace orvanta::kernels
