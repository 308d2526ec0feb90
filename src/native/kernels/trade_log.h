// What a recorded backtest keeps besides its daily cash: the shares held after each day's
// trades, every executed trade and every trade a limit or suspension stopped.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

enum class Side : std::int8_t { buy = 0, sell = 1 };

// One row per executed trade, one column per vector (handed to numpy as they are).
struct TradeColumns {
    std::vector<std::int64_t> day;    // row of the profit days
    std::vector<std::int64_t> stock;  // column of the weights
    std::vector<std::int8_t> side;    // Side
    std::vector<double> shares;       // always > 0
    std::vector<double> price;
    std::vector<double> commission;
    std::vector<double> stamp_duty;
};

// One row per wanted trade that could not be made.
struct BlockedColumns {
    std::vector<std::int64_t> day;
    std::vector<std::int64_t> stock;
    std::vector<std::int8_t> side;
    std::vector<double> shares;  // shares wanted, always > 0
};

struct TradeLog {
    // n_days x n_stocks, zero on entry; only cells with shares are written.
    MutableMatrixView<double> positions;
    TradeColumns trades;
    BlockedColumns blocked;
};

// Puts the rows of both tables in (day, stock) order, keeping the order within a day.
void sort_by_day(TradeLog& log, std::int64_t n_days);

}  // namespace orvanta::kernels
