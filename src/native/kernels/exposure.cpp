#include "kernels/exposure.h"

#include <cmath>

namespace orvanta::kernels {

void row_gross_exposure(const MatrixView<double>& weights, double* gross) {
    for (std::int64_t i = 0; i < weights.rows; ++i) gross[i] = 0.0;
    if (weights.column_major()) {
        for (std::int64_t j = 0; j < weights.cols; ++j)
            for (std::int64_t i = 0; i < weights.rows; ++i) {
                const double w = weights(i, j);
                if (std::isfinite(w)) gross[i] += std::fabs(w);
            }
        return;
    }
    for (std::int64_t i = 0; i < weights.rows; ++i) {
        double sum = 0.0;
        for (std::int64_t j = 0; j < weights.cols; ++j) {
            const double w = weights(i, j);
            if (std::isfinite(w)) sum += std::fabs(w);
        }
        gross[i] = sum;
    }
}

}  // namespace orvanta::kernels
