// Gross exposure of target weights: the sum of absolute finite weights of each row.
#pragma once

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

// gross[i] = sum over j of |weights(i, j)| for finite weights; 0 for a row without any.
void row_gross_exposure(const MatrixView<double>& weights, double* gross);

}  // namespace orvanta::kernels
