// What a recorded backtest keeps besides its daily cash: the shares held after each day's
// trades, every executed trade and every trade a limit or suspension stopped.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/matrix_view.h"

namespace orvanta::kernels {

enum class Side : std::int8_t { buy = 0, sell = 1 };

struct TradeRow {
    std::int64_t day;    // row of the profit days
    std::int64_t stock;  // column of the weights
    double shares;       // always > 0
    double price;
    double commission;
    double stamp_duty;
    Side side;
};

// A wanted trade that could not be made.
struct BlockedRow {
    std::int64_t day;
    std::int64_t stock;
    double shares;  // shares wanted, always > 0
    Side side;
};

struct TradeLog {
    // n_days x n_stocks, zero on entry.
    MutableMatrixView<double> positions;
    // In the order the walk met them: by day for row-major weights, by stock otherwise.
    std::vector<TradeRow> trades;
    std::vector<BlockedRow> blocked;
};

// The tables as columns (handed to numpy as they are), rows in (day, stock) order.
struct TradeColumns {
    std::vector<std::int64_t> day;
    std::vector<std::int64_t> stock;
    std::vector<std::int8_t> side;  // Side
    std::vector<double> shares;
    std::vector<double> price;
    std::vector<double> commission;
    std::vector<double> stamp_duty;
};

struct BlockedColumns {
    std::vector<std::int64_t> day;
    std::vector<std::int64_t> stock;
    std::vector<std::int8_t> side;
    std::vector<double> shares;
};

// Rows of the same day keep the order they have.
TradeColumns trade_columns(const std::vector<TradeRow>& rows, std::int64_t n_days);
BlockedColumns blocked_columns(const std::vector<BlockedRow>& rows, std::int64_t n_days);

}  // namespace orvanta::kernels
