// Equal-count bins of one cross-section, as pd.qcut(values, quantiles, labels=False) makes
// them: the edges are the linear-interpolation quantiles at k / quantiles, a value on an edge
// belongs to the bin below it and the smallest value to the first bin.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/value_order.h"

namespace orvanta::kernels {

struct BinScratch {
    ValueOrder sorter;
    std::vector<double> sorted;
    std::vector<double> edges;
    std::vector<double> ranks;
    std::vector<std::int64_t> sorted_bins;
};

// bins[k] for sorted[k], values in ascending order with equal values in their order of
// appearance, as equal_count_bins assigns them; false when no binning exists. `edges` and
// `ranks` are working space.
bool sorted_bins(const std::vector<double>& sorted, std::int64_t quantiles,
                 std::vector<double>& edges, std::vector<double>& ranks, std::int64_t* bins);

// bins[k] in 0..quantiles-1 for values[k], k < n. Where the values give repeated edges, the
// bins of their "first" ranks (ties in order of appearance) are taken instead. Returns false,
// leaving `bins` undefined, when even those repeat (a single value and quantiles > 1).
bool equal_count_bins(const double* values, std::int64_t n, std::int64_t quantiles,
                      BinScratch& scratch, std::int64_t* bins);

}  // namespace orvanta::kernels
