// Everything a factor report measures, in one pass over the factor's rows. Each row's factor
// is sorted once; that order then serves the IC and the quantile bins of every holding
// period and the rank autocorrelation with the row before, so only the forward returns
// still need sorting (one sort per period, for their ranks).
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

struct FactorEvaluation {
    MutableMatrixView<double> ic;  // rows x periods
    std::vector<MutableMatrixView<double>> quantile_returns;  // per period, rows x quantiles
    double* rank_autocorrelation = nullptr;                   // rows
};

// For the factor cells that are finite and inside the universe, and each forward-return
// matrix (same shape as the factor): the Spearman IC of each row and period as
// correlate_rows computes it, the quantile returns as quantile_returns_rows computes them
// (not demeaned), and the Spearman correlation of each row with the previous one (lag 1).
void evaluate_factor(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                     const std::vector<MatrixView<double>>& forward, std::int64_t quantiles,
                     std::int64_t min_pairs, const FactorEvaluation& out);

// The same against the forward returns of `total_return` (on the factor's grid) over each
// period, computed a row at a time as forward_returns computes them, so that the whole
// forward-return matrices are never built.
void evaluate_factor_returns(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                             const MatrixView<double>& total_return,
                             const std::vector<std::int64_t>& periods, std::int64_t quantiles,
                             std::int64_t min_pairs, const FactorEvaluation& out);

}  // namespace orvanta::kernels
