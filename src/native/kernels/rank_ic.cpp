/*
 * Correlates row i of one matrix with row i - lag of another. The pairs where both cells are
 * finite and inside their universes are collected into a reused PairScratch. Spearman ranks each
 * side with average_ranks over the collected pairs only and then correlates the ranks; Pearson
 * works on the raw values.
 */
#include "kernels/rank_ic.h"

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/correlation.h"
#include "kernels/cross_section.h"
#include "kernels/cross_section_rank.h"
#include "kernels/value_order.h"

namespace orvanta::kernels {

namespace {

struct PairScratch {
    std::vector<double> x, y, x_ranks, y_ranks;
    ValueOrder sorter;
};

double spearman(PairScratch& s) {
    const auto n = static_cast<std::int64_t>(s.x.size());
    s.x_ranks.resize(s.x.size());
    s.y_ranks.resize(s.y.size());
    average_ranks(s.x.data(), n, s.sorter, s.x_ranks.data());
    average_ranks(s.y.data(), n, s.sorter, s.y_ranks.data());
    return rank_correlation(s.x_ranks.data(), s.y_ranks.data(), n);
}

}  // namespace

void correlate_rows(const MatrixView<double>& a, const MatrixView<Flag>& a_universe,
                    const MatrixView<double>& b, const MatrixView<Flag>& b_universe,
                    std::int64_t lag, Correlation method, std::int64_t min_pairs, double* out) {
    PairScratch s;
    RowReader<double> a_rows(a), b_rows(b);
    UniverseRows a_inside(a_universe), b_inside(b_universe);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < a.rows; ++i) {
        out[i] = nan;
        // A positive lag pairs a date with an earlier row of b: with lag 1, row 5 of a meets row 4
        // of b. Rows with no such row in b stay NaN.
        const std::int64_t ib = i - lag;
        if (ib < 0 || ib >= b.rows) continue;
        s.x.clear();
        s.y.clear();
        const double* x = a_rows.row(i);
        const double* y = b_rows.row(ib);
        const Flag* x_in = a_inside.row(i);
        const Flag* y_in = b_inside.row(ib);
        // Columns run over a.cols, so b is read at the same column indices and must be at least as
        // wide as a.
        for (std::int64_t j = 0; j < a.cols; ++j) {
            if (!std::isfinite(x[j]) || !std::isfinite(y[j])) continue;
            if ((x_in != nullptr && x_in[j] == 0) || (y_in != nullptr && y_in[j] == 0)) continue;
            s.x.push_back(x[j]);
            s.y.push_back(y[j]);
        }
        if (static_cast<std::int64_t>(s.x.size()) < min_pairs) continue;
        out[i] = method == Correlation::spearman
                     ? spearman(s)
                     : pearson(s.x.data(), s.y.data(), static_cast<std::int64_t>(s.x.size()));
    }
}

}  // namespace orvanta::kernels
