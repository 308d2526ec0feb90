#include "kernels/equal_count_bins.h"

#include <algorithm>
#include <cmath>

#include "kernels/cross_section_rank.h"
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

// The edges of sorted[0..n); false when two of them are equal (one bin only may repeat).
bool edges_of(const std::vector<double>& sorted, std::int64_t quantiles,
              std::vector<double>& edges) {
    const auto n = static_cast<std::int64_t>(sorted.size());
    edges.resize(static_cast<std::size_t>(quantiles + 1));
    for (std::int64_t k = 0; k <= quantiles; ++k)
        edges[k] = linear_quantile(sorted.data(), n, edge_level(k, quantiles));
    if (quantiles == 1) return true;
    return std::adjacent_find(edges.begin(), edges.end()) == edges.end();
}

void assign(const double* values, std::int64_t n, const std::vector<double>& edges,
            std::int64_t* bins) {
    for (std::int64_t k = 0; k < n; ++k) {
        const double x = values[k];
        if (x == edges.front()) {
            bins[k] = 0;
            continue;
        }
        const auto upper = std::lower_bound(edges.begin(), edges.end(), x);
        bins[k] = static_cast<std::int64_t>(upper - edges.begin()) - 1;
    }
}

}  // namespace

bool equal_count_bins(const double* values, std::int64_t n, std::int64_t quantiles,
                      BinScratch& scratch, std::int64_t* bins) {
    if (n == 0) return true;
    scratch.sorted.assign(values, values + n);
    std::sort(scratch.sorted.begin(), scratch.sorted.end());
    if (edges_of(scratch.sorted, quantiles, scratch.edges)) {
        assign(values, n, scratch.edges, bins);
        return true;
    }
    scratch.ranks.resize(static_cast<std::size_t>(n));
    first_ranks(values, n, scratch.order, scratch.ranks.data());
    scratch.sorted.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) scratch.sorted[k] = static_cast<double>(k + 1);
    if (!edges_of(scratch.sorted, quantiles, scratch.edges)) return false;
    assign(scratch.ranks.data(), n, scratch.edges, bins);
    return true;
}

}  // namespace orvanta::kernels
