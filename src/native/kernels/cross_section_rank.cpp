/*
 * Ranks each matrix row with pandas' average tie rule. `rank_rows` fills the row with NaN, gathers
 * its members, ranks their values through `average_ranks` and writes each rank back to its column,
 * divided by the member count when `pct` is set. `sorted_average_ranks` applies the same tie rule
 * to values that are already sorted.
 */
#include "kernels/cross_section_rank.h"

#include <limits>
#include <vector>

namespace orvanta::kernels {

void average_ranks(const double* values, std::int64_t n, ValueOrder& sorter, double* ranks) {
    // `order` holds value indices in ascending value order. For values {3, 1, 3} the order is 1,
    // 0, 2; position 0 stands alone with rank 1, and positions 1 and 2 tie at 0.5 * (1 + 1 + 3) =
    // 2.5.
    const std::vector<std::uint32_t>& order = sorter.sort(values, n);
    std::int64_t start = 0;
    while (start < n) {
        std::int64_t end = start + 1;
        while (end < n && values[order[end]] == values[order[start]]) ++end;
        // Positions start..end-1 (0-based) share the rank (start + 1 + end) / 2.
        const double rank = 0.5 * static_cast<double>(start + 1 + end);
        for (std::int64_t k = start; k < end; ++k) ranks[order[k]] = rank;
        start = end;
    }
}

void sorted_average_ranks(const double* sorted, std::int64_t n, double* ranks) {
    std::int64_t start = 0;
    while (start < n) {
        std::int64_t end = start + 1;
        while (end < n && sorted[end] == sorted[start]) ++end;
        const double rank = 0.5 * static_cast<double>(start + 1 + end);
        for (std::int64_t k = start; k < end; ++k) ranks[k] = rank;
        start = end;
    }
}

void rank_rows(const MatrixView<double>& f, const MatrixView<Flag>& universe, bool pct,
               const MutableMatrixView<double>& out) {
    CrossSection section(f, universe);
    RowMembers row;
    ValueOrder sorter;
    std::vector<double> ranks;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < f.rows; ++i) {
        // Prefilled first, so that cells outside the universe or without a value stay NaN, and a
        // row with no members is left entirely NaN.
        fill_row(out, i, nan);
        section.gather(i, row);
        const auto n = static_cast<std::int64_t>(row.values.size());
        ranks.resize(row.values.size());
        average_ranks(row.values.data(), n, sorter, ranks.data());
        // With `pct`, four members ranked 1 to 4 become 0.25, 0.5, 0.75 and 1.
        const double count = pct ? static_cast<double>(n) : 1.0;
        for (std::int64_t k = 0; k < n; ++k) out(i, row.cols[k]) = ranks[k] / count;
    }
}

}  // namespace orvanta::kernels
