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

// Walks the values in sorted order: a value belongs to the bin below the first edge >= it
// (the smallest value, equal to the first edge, to bin 0).
void assign(const std::vector<double>& sorted, const std::vector<std::uint32_t>& order,
            const std::vector<double>& edges, std::int64_t* bins) {
    const auto last = static_cast<std::int64_t>(edges.size()) - 2;
    std::int64_t bin = 0;
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        while (bin < last && edges[bin + 1] < sorted[k]) ++bin;
        bins[order[k]] = bin;
    }
}

}  // namespace

bool equal_count_bins(const double* values, std::int64_t n, std::int64_t quantiles,
                      BinScratch& scratch, std::int64_t* bins) {
    if (n == 0) return true;
    const std::vector<std::uint32_t>& order = scratch.sorter.sort(values, n);
    std::vector<double>& sorted = scratch.sorted;
    sorted.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) sorted[k] = values[order[k]];
    if (edges_of(sorted, quantiles, scratch.edges)) {
        assign(sorted, order, scratch.edges, bins);
        return true;
    }
    // The "first" ranks are 1..n in the sorted order just found (the sort keeps ties in
    // their order of appearance), so that order serves them as well.
    for (std::int64_t k = 0; k < n; ++k) sorted[k] = static_cast<double>(k + 1);
    if (!edges_of(sorted, quantiles, scratch.edges)) return false;
    assign(sorted, order, scratch.edges, bins);
    return true;
}

}  // namespace orvanta::kernels
