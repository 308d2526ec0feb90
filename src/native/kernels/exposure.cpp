#include "kernels/exposure.h"

#include <cfloat>
#include <cmath>

namespace orvanta::kernels {

namespace {

// |w| for a finite weight, 0 for NaN and infinities (the comparison is false for NaN).
inline double finite_abs(double w) {
    const double a = std::fabs(w);
    return a <= DBL_MAX ? a : 0.0;
}

// A contiguous row summed in four independent lanes, so the compiler can keep several
// additions in flight instead of waiting on one running sum.
double contiguous_row(const double* w, std::int64_t n) {
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t j = 0;
    for (; j + 4 <= n; j += 4)
        for (int k = 0; k < 4; ++k) lane[k] += finite_abs(w[j + k]);
    double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (; j < n; ++j) sum += finite_abs(w[j]);
    return sum;
}

}  // namespace

void row_gross_exposure(const MatrixView<double>& weights, double* gross) {
    if (weights.col_stride == static_cast<std::int64_t>(sizeof(double))) {
        for (std::int64_t i = 0; i < weights.rows; ++i)
            gross[i] = contiguous_row(&weights(i, 0), weights.cols);
        return;
    }
    for (std::int64_t i = 0; i < weights.rows; ++i) gross[i] = 0.0;
    // Any other layout: walk in memory order where it is column-major.
    if (weights.column_major()) {
        for (std::int64_t j = 0; j < weights.cols; ++j)
            for (std::int64_t i = 0; i < weights.rows; ++i) gross[i] += finite_abs(weights(i, j));
        return;
    }
    for (std::int64_t i = 0; i < weights.rows; ++i)
        for (std::int64_t j = 0; j < weights.cols; ++j) gross[i] += finite_abs(weights(i, j));
}

}  // namespace orvanta::kernels
