// The daily-return computation shared by the plain and the recording entry points: argument
// checks and market alignment, then the kernel walk.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "kernels/daily_return.h"

namespace vantor {

namespace nb = nanobind;

// The kernel's inputs and the arrays its views point into.
struct DailyRun {
    std::vector<nb::object> owners;
    std::vector<std::int64_t> signal_rows;
    orvanta::kernels::DailyReturnInputs in;
    nb::object pnl_index;
    nb::object columns;
};

// Checks the arguments of calc_strategy_vwap_daily_return and lines the market up with the
// weights; false when no day trades.
bool prepare_run(DailyRun& run, nb::handle signal_matrix, nb::handle can_buy_stock,
                 nb::handle cant_sell_stock, nb::handle split_factor, nb::handle dividend_factor,
                 nb::handle close_price, nb::handle prev_close, nb::handle buy_price,
                 nb::handle sell_price, nb::handle total_money, nb::handle fee,
                 nb::handle rule_fee, nb::handle lot_size);

// The empty float64 Series of a run without any trading day.
nb::object empty_returns();

// The record of _calc_strategy_vwap_daily_record for a run without any trading day: tables
// without rows, positions with the weights' columns.
nb::dict empty_trade_record(nb::handle signal_matrix);

// Walks the days (recording into `log` when given) and returns the daily returns Series.
nb::object run_returns(const DailyRun& run, orvanta::kernels::TradeLog* log);

}  // namespace vantor
