/*
 * Turns each factor row into equal portfolio weights: top_n_rows spreads them over the
 * highest-valued universe members, and quantile_weight_rows over the members in one equal-count
 * bin. Each row is zeroed first, so a row where nothing is picked stays all 0. The gathering and
 * scratch buffers are reused from row to row.
 */
#include "kernels/factor_weights.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "kernels/cross_section.h"
#include "kernels/equal_count_bins.h"

namespace orvanta::kernels {

void top_n_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                const std::int64_t* tie_rank, std::int64_t n,
                const MutableMatrixView<double>& out) {
    CrossSection section(f, universe);
    RowMembers row;
    std::vector<std::int64_t> order;
    for (std::int64_t i = 0; i < f.rows; ++i) {
        fill_row(out, i, 0.0);
        section.gather(i, row);
        const auto m = static_cast<std::int64_t>(row.values.size());
        const std::int64_t picked = std::min(n, m);
        if (picked == 0) continue;
        order.resize(row.values.size());
        std::iota(order.begin(), order.end(), std::int64_t{0});
        const auto& values = row.values;
        const auto& cols = row.cols;
        // Only the first picked positions are ordered, by descending value and then by ascending
        // tie_rank of the column.
        std::partial_sort(order.begin(), order.begin() + picked, order.end(),
                          [&](std::int64_t a, std::int64_t b) {
                              if (values[a] != values[b]) return values[a] > values[b];
                              return tie_rank[cols[a]] < tie_rank[cols[b]];
                          });
        // e.g. n = 3 with two members gives 0.5 to each.
        const double weight = 1.0 / static_cast<double>(picked);
        for (std::int64_t k = 0; k < picked; ++k) out(i, cols[order[k]]) = weight;
    }
}

void quantile_weight_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe,
                          std::int64_t quantiles, std::int64_t which,
                          const MutableMatrixView<double>& out) {
    CrossSection section(f, universe);
    RowMembers row;
    BinScratch scratch;
    std::vector<std::int64_t> bins;
    for (std::int64_t i = 0; i < f.rows; ++i) {
        fill_row(out, i, 0.0);
        section.gather(i, row, Present::finite);
        const auto m = static_cast<std::int64_t>(row.values.size());
        bins.resize(row.values.size());
        // An empty row, or one whose values give no binning, stays all 0.
        if (m == 0 || !equal_count_bins(row.values.data(), m, quantiles, scratch, bins.data()))
            continue;
        const auto chosen = std::count(bins.begin(), bins.end(), which);
        // A which outside 0..quantiles-1 matches no bin and leaves the row at 0.
        if (chosen == 0) continue;
        // e.g. values 1..10 with quantiles 5 put the edge at level 0.8 at 8.2, so for which 4 the
        // values 9 and 10 get 0.5 each.
        const double weight = 1.0 / static_cast<double>(chosen);
        for (std::int64_t k = 0; k < m; ++k)
            if (bins[k] == which) out(i, row.cols[k]) = weight;
    }
}

}  // namespace orvanta::kernels
