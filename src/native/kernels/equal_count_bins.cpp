#include "kernels/equal_count_bins.h"

#include <algorithm>
#include <cmath>

#include "kernels/sorted_quantile.h"

namespace orvanta::kernels {

namespace {

// numpy.linspace(0, 1, quantiles + 1)[k], moved up to the next float where it falls short of
// k / quantiles (quantiles * q != k), as pandas does before taking the quantiles.
double edge_level(std::int64_t k, std::int64_t quantiles) {
    if (k == quantiles) return 1.0;
    const double q = static_cast<double>(k) * (1.0 / static_cast<double>(quantiles));
    if (static_cast<double>(quantiles) * q != static_cast<double>(k))
        return std::nextafter(q, 1.0);
    return q;
}

// The edges of sorted[0..n); false when two of them are equal (a single bin may).
bool edges_of(const std::vector<double>& sorted, std::int64_t quantiles,
              std::vector<double>& edges) {
    const auto n = static_cast<std::int64_t>(sorted.size());
    edges.resize(static_cast<std::size_t>(quantiles + 1));
    for (std::int64_t k = 0; k <= quantiles; ++k)
        edges[k] = linear_quantile(sorted.data(), n, edge_level(k, quantiles));
    if (quantiles == 1) return true;
    return std::adjacent_find(edges.begin(), edges.end()) == edges.end();
}

}  // namespace

bool sorted_bins(const std::vector<double>& sorted, std::int64_t quantiles,
                 std::vector<double>& edges, std::vector<double>& ranks, std::int64_t* bins) {
    const std::vector<double>* binned = &sorted;
    if (!edges_of(sorted, quantiles, edges)) {
        // The "first" ranks: 1..n in this order, where ties keep their order of appearance.
        ranks.resize(sorted.size());
        for (std::size_t k = 0; k < sorted.size(); ++k) ranks[k] = static_cast<double>(k + 1);
        if (!edges_of(ranks, quantiles, edges)) return false;
        binned = &ranks;
    }
    // A value belongs to the bin below the first edge >= it (the smallest value, equal to
    // the first edge, to bin 0).
    const auto last = static_cast<std::int64_t>(edges.size()) - 2;
    std::int64_t bin = 0;
    for (std::size_t k = 0; k < binned->size(); ++k) {
        while (bin < last && edges[bin + 1] < (*binned)[k]) ++bin;
        bins[k] = bin;
    }
    return true;
}

bool equal_count_bins(const double* values, std::int64_t n, std::int64_t quantiles,
                      BinScratch& scratch, std::int64_t* bins) {
    if (n == 0) return true;
    const std::vector<std::uint32_t>& order = scratch.sorter.sort(values, n);
    scratch.sorted.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) scratch.sorted[k] = values[order[k]];
    scratch.sorted_bins.resize(static_cast<std::size_t>(n));
    if (!sorted_bins(scratch.sorted, quantiles, scratch.edges, scratch.ranks,
                     scratch.sorted_bins.data()))
        return false;
    for (std::int64_t k = 0; k < n; ++k) bins[order[k]] = scratch.sorted_bins[k];
    return true;
}

}  // namespace orvanta::kernels
