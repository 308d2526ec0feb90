#include "kernels/trade_log.h"

#include <cstddef>

namespace orvanta::kernels {

namespace {

// A stable counting sort of row numbers by day.
std::vector<std::size_t> day_order(const std::vector<std::int64_t>& day, std::int64_t n_days) {
    std::vector<std::size_t> start(static_cast<std::size_t>(n_days) + 1, 0);
    for (std::int64_t d : day) ++start[static_cast<std::size_t>(d) + 1];
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    std::vector<std::size_t> order(day.size());
    for (std::size_t row = 0; row < day.size(); ++row)
        order[start[static_cast<std::size_t>(day[row])]++] = row;
    return order;
}

template <class T>
void permute(std::vector<T>& column, const std::vector<std::size_t>& order) {
    std::vector<T> sorted(column.size());
    for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = column[order[k]];
    column.swap(sorted);
}

}  // namespace

void sort_by_day(TradeLog& log, std::int64_t n_days) {
    TradeColumns& t = log.trades;
    const std::vector<std::size_t> trade_order = day_order(t.day, n_days);
    permute(t.day, trade_order);
    permute(t.stock, trade_order);
    permute(t.side, trade_order);
    permute(t.shares, trade_order);
    permute(t.price, trade_order);
    permute(t.commission, trade_order);
    permute(t.stamp_duty, trade_order);

    BlockedColumns& b = log.blocked;
    const std::vector<std::size_t> blocked_order = day_order(b.day, n_days);
    permute(b.day, blocked_order);
    permute(b.stock, blocked_order);
    permute(b.side, blocked_order);
    permute(b.shares, blocked_order);
}

}  // namespace orvanta::kernels
