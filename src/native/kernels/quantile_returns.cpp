/*
 * Sorts each date's stocks into equal-count factor bins and averages their forward returns per
 * bin. PairRows filters one row at a time into the reused Pairs buffers, and equal_count_bins
 * assigns each pair a bin. The sums, counts and bins vectors are allocated once and refilled for
 * every row.
 */
#include "kernels/quantile_returns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/cross_section.h"
#include "kernels/equal_count_bins.h"

namespace orvanta::kernels {

namespace {

struct Pairs {
    std::vector<double> factor;
    std::vector<double> returns;
};

// The factor (inside the universe) and forward return of the stocks having both, row by row.
class PairRows {
   public:
    PairRows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
             const MatrixView<double>& fwd)
        : f_(f), fwd_(fwd), universe_(universe), cols_(f.cols) {}

    void gather(std::int64_t i, Pairs& pairs) {
        pairs.factor.clear();
        pairs.returns.clear();
        const double* x = f_.row(i);
        const double* r = fwd_.row(i);
        const Flag* inside = universe_.row(i);
        for (std::int64_t j = 0; j < cols_; ++j) {
            if (!std::isfinite(x[j]) || !std::isfinite(r[j])) continue;
            if (inside != nullptr && inside[j] == 0) continue;
            pairs.factor.push_back(x[j]);
            pairs.returns.push_back(r[j]);
        }
    }

   private:
    RowReader<double> f_, fwd_;
    UniverseRows universe_;
    std::int64_t cols_;
};

}  // namespace

void quantile_returns_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                           const MatrixView<double>& fwd, std::int64_t quantiles, bool demeaned,
                           const MutableMatrixView<double>& out) {
    PairRows rows(f, universe, fwd);
    Pairs pairs;
    BinScratch scratch;
    std::vector<std::int64_t> bins;
    std::vector<double> sums(static_cast<std::size_t>(quantiles));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(quantiles));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < f.rows; ++i) {
        fill_row(out, i, nan);
        rows.gather(i, pairs);
        const auto n = static_cast<std::int64_t>(pairs.factor.size());
        bins.resize(pairs.factor.size());
        // A row with no pairs, or one that equal_count_bins declines, keeps the NaN row written
        // above.
        if (n == 0 || !equal_count_bins(pairs.factor.data(), n, quantiles, scratch, bins.data()))
            continue;
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        double total = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            // Bin numbers index sums and counts directly, so the bins from equal_count_bins must
            // lie in 0..quantiles-1.
            sums[bins[k]] += pairs.returns[k];
            ++counts[bins[k]];
            total += pairs.returns[k];
        }
        // Demeaning subtracts the equal-weighted mean over all pairs, not the mean of the bin
        // means. With bins of 3 and 1 stocks averaging 0.02 and 0.06, total is 0.12 over n = 4, so
        // mean is 0.03 and the outputs are -0.01 and 0.03.
        const double mean = demeaned ? total / static_cast<double>(n) : 0.0;
        for (std::int64_t b = 0; b < quantiles; ++b)
            if (counts[b] > 0) out(i, b) = sums[b] / static_cast<double>(counts[b]) - mean;
    }
}

}  // namespace orvanta::kernels
