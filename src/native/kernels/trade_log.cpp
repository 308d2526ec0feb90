/*
 * Turns the row-wise trade and blocked-trade logs into columns in day order. day_order yields a
 * permutation of row numbers: a counting sort over day, or the identity when the days never
 * decrease. gathered reads the rows through that permutation and prefetches the row sixteen places
 * ahead.
 */
#include "kernels/trade_log.h"

#include <cstddef>

namespace orvanta::kernels {

namespace {

// Rows fetched ahead of the gather: sorting a stock-by-stock log reads it all over the place.
constexpr std::size_t kPrefetchAhead = 16;

template <class Row>
const Row& gathered(const std::vector<Row>& rows, const std::vector<std::size_t>& order,
                    std::size_t k) {
    // The prefetch is only a cache hint; skipping it near the end keeps order[k + 16] in range.
    if (k + kPrefetchAhead < order.size()) __builtin_prefetch(&rows[order[k + kPrefetchAhead]]);
    return rows[order[k]];
}

// Row numbers in day order: a stable counting sort, or none when already in day order.
template <class Row>
std::vector<std::size_t> day_order(const std::vector<Row>& rows, std::int64_t n_days) {
    std::vector<std::size_t> order(rows.size());
    bool sorted = true;
    // The check stops at the first descent. A log written day by day skips the sort and gets the
    // identity order.
    for (std::size_t k = 1; k < rows.size() && sorted; ++k) sorted = rows[k - 1].day <= rows[k].day;
    if (sorted) {
        for (std::size_t k = 0; k < rows.size(); ++k) order[k] = k;
        return order;
    }
    // start[d + 1] first counts the rows of day d, and the prefix sum turns it into the first slot
    // of day d + 1, so every day must lie in 0..n_days-1. Example: days 2, 0, 2 with n_days 3 give
    // counts [0,1,0,2] and sums [0,1,1,3]. The day-0 row takes slot 0, and the two day-2 rows take
    // slots 1 and 2 in their original order.
    std::vector<std::size_t> start(static_cast<std::size_t>(n_days) + 1, 0);
    for (const Row& row : rows) ++start[static_cast<std::size_t>(row.day) + 1];
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (std::size_t k = 0; k < rows.size(); ++k)
        order[start[static_cast<std::size_t>(rows[k].day)]++] = k;
    return order;
}

}  // namespace

TradeColumns trade_columns(const std::vector<TradeRow>& rows, std::int64_t n_days) {
    const std::size_t n = rows.size();
    TradeColumns out{std::vector<std::int64_t>(n), std::vector<std::int64_t>(n),
                     std::vector<std::int8_t>(n),  std::vector<double>(n),
                     std::vector<double>(n),       std::vector<double>(n),
                     std::vector<double>(n)};
    const std::vector<std::size_t> order = day_order(rows, n_days);
    for (std::size_t k = 0; k < n; ++k) {
        const TradeRow& row = gathered(rows, order, k);
        out.day[k] = row.day;
        out.stock[k] = row.stock;
        // Side's underlying type is int8_t, so the cast keeps buy as 0 and sell as 1.
        out.side[k] = static_cast<std::int8_t>(row.side);
        out.shares[k] = row.shares;
        out.price[k] = row.price;
        out.commission[k] = row.commission;
        out.stamp_duty[k] = row.stamp_duty;
    }
    return out;
}

BlockedColumns blocked_columns(const std::vector<BlockedRow>& rows, std::int64_t n_days) {
    const std::size_t n = rows.size();
    BlockedColumns out{std::vector<std::int64_t>(n), std::vector<std::int64_t>(n),
                       std::vector<std::int8_t>(n), std::vector<double>(n)};
    const std::vector<std::size_t> order = day_order(rows, n_days);
    for (std::size_t k = 0; k < n; ++k) {
        const BlockedRow& row = gathered(rows, order, k);
        out.day[k] = row.day;
        out.stock[k] = row.stock;
        out.side[k] = static_cast<std::int8_t>(row.side);
        out.shares[k] = row.shares;
    }
    return out;
}

}  // namespace orvanta::kernels
