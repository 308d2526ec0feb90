// Weight smoothing and the daily VWAP return of a target-weight strategy.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "daily_run.h"
#include "kernels/daily_return.h"
#include "orvanta/args.h"
#include "orvanta/arrays.h"
#include "orvanta/pycall.h"
#include "orvanta/unique_labels.h"
#include "registry.h"
#include "trading_costs.h"

using namespace nanobind::literals;

namespace vantor {

namespace {

namespace k = orvanta::kernels;

// Turns a pandas weight matrix and market frames into the daily return Series of a target-weight
// strategy traded at VWAP prices, and registers that computation and a weight-smoothing helper
// with the Python module. prepare_run checks the money, lot and cost arguments, keeps only the
// signal rows that carry weight, and asks the Python helper _build_market_arrays for market arrays
// aligned to the trading dates. It then fills a DailyRun with kernel views and with the numpy
// objects those views point into. run_returns walks the days without the GIL and scales cash by
// total_money, so it must come after prepare_run on the same DailyRun.
nb::object smooth_strategy_weights(nb::handle strategy_matrix, nb::handle rolling_window) {
    const std::int64_t window = orvanta::to_int64(rolling_window, "rolling_window");
    // Windows of 0, 1 or any negative value hand back the caller's own frame, not a copy, so edits
    // to the result reach the input.
    if (window <= 1) return nb::borrow(strategy_matrix);
    // NaN weights count as 0 before averaging: a window of 3 over 0.3, NaN, 0.6 gives 0.3. The
    // rolling mean leaves the first window - 1 rows all NaN, and dropna(how="all") removes them.
    nb::object smoothed = strategy_matrix.attr("fillna")(0.0)
                              .attr("rolling")(window)
                              .attr("mean")()
                              .attr("dropna")("how"_a = "all");
    // An average of exactly zero means no position, i.e. no signal.
    return smoothed.attr("where")(smoothed.attr("__ne__")(0));
}

// The market array under `key`, as the dtype the loop reads, shaped n_days x n_stocks.
nb::object market_array(nb::handle market, const char* key, const char* dtype,
                        std::int64_t n_days, std::int64_t n_stocks) {
    // numpy.asarray converts to the dtype the kernel reads. Every view is indexed with the same
    // n_days and n_stocks, so any other shape is refused.
    nb::object array = orvanta::import_attr("numpy", "asarray")(market[key], "dtype"_a = dtype);
    orvanta::ArrayInfo info = orvanta::array_info(array);
    if (info.shape.size() != 2 || info.shape[0] != n_days || info.shape[1] != n_stocks) {
        std::string msg = std::string("_build_market_arrays returned ") + key +
                          " of the wrong shape for " + std::to_string(n_days) + " days x " +
                          std::to_string(n_stocks) + " stocks";
        throw nb::value_error(msg.c_str());
    }
    return array;
}

}  // namespace

// Checks the arguments and lines the market up with the weights; false when no day trades.
bool prepare_run(DailyRun& run, nb::handle signal_matrix, nb::handle can_buy_stock,
                 nb::handle cant_sell_stock, nb::handle split_factor, nb::handle dividend_factor,
                 nb::handle close_price, nb::handle prev_close, nb::handle buy_price,
                 nb::handle sell_price, nb::handle total_money, nb::handle fee,
                 nb::handle rule_fee, nb::handle lot_size) {
    // The cash amount must pass the check below before it is used.
    const double money = orvanta::to_float(total_money);
    const TradingCosts costs = trading_costs(fee, rule_fee);
    const std::int64_t lot = orvanta::to_int64(lot_size, "lot_size");
    // A zero lot divides by zero and a negative capital flips every position.
    if (lot < 1) {
        std::string msg = "lot_size must be at least 1, not " + std::to_string(lot);
        throw nb::value_error(msg.c_str());
    }
    // NaN fails std::isfinite, so it is refused along with infinities, zero and negative values.
    if (!std::isfinite(money) || money <= 0) {
        std::string msg =
            "total_money must be a positive finite number, not " + orvanta::float_repr(money);
        throw nb::value_error(msg.c_str());
    }
    // Each row is traded on the next row's date, so the rows must be in date order.
    nb::object dates = signal_matrix.attr("index");
    // Repeated dates or stocks are refused before any weight is read.
    orvanta::require_unique_labels(dates, "signal_matrix", orvanta::LabelAxis::dates);
    orvanta::require_unique_labels(signal_matrix.attr("columns"), "signal_matrix",
                                   orvanta::LabelAxis::stocks);
    // Equal neighbours would pass this test, but the uniqueness check above already refused them,
    // so the dates are strictly ascending here.
    if (!nb::cast<bool>(dates.attr("is_monotonic_increasing")))
        throw nb::value_error(
            "signal_matrix dates must be ascending; sort the rows, e.g. frame.sort_index()");

    // The weights array goes into run.owners below; that keeps the `signal` view valid after this
    // function returns.
    nb::object weights = orvanta::f64_values(signal_matrix);
    const k::MatrixView<double> signal = orvanta::f64_matrix(weights, "signal_matrix");
    // Holds one flag per signal row, which rows_with_weight fills in for the kernel.
    std::vector<std::uint8_t> has_weight(static_cast<size_t>(signal.rows));
    {
        nb::gil_scoped_release unlocked;  // reads `weights`, which this frame keeps alive
        k::rows_with_weight(signal, has_weight.data());
    }
    // Day k trades row k - 1; a row without any weight trades nothing and its day drops out.
    std::vector<std::int64_t>& signal_rows = run.signal_rows;
    // The loop starts at 1 because row r - 1 trades on date r, so the last row never trades.
    // Example: for rows 0..4 with row 2 empty, signal_rows becomes {0, 1, 3}, which trade on dates
    // 1, 2 and 4.
    for (std::int64_t r = 1; r < signal.rows; ++r)
        if (has_weight[static_cast<size_t>(r - 1)]) signal_rows.push_back(r - 1);
    const auto n_days = static_cast<std::int64_t>(signal_rows.size());
    // A one-row matrix, or one whose rows before the last carry no weight, gives false, and the
    // caller returns an empty result.
    if (n_days == 0) return false;

    // These are the positions of the trading dates in `dates`, one past each kept signal row.
    nb::object day_rows = orvanta::empty_vector(n_days, "int64");
    std::int64_t* day_row = orvanta::i64_data(day_rows);
    for (std::int64_t i = 0; i < n_days; ++i) day_row[i] = signal_rows[static_cast<size_t>(i)] + 1;
    run.pnl_index = dates.attr("take")(day_rows);
    run.columns = signal_matrix.attr("columns");
    // These handles borrow from `run`, so they stay valid as long as `run` does.
    nb::handle pnl_index = run.pnl_index, columns = run.columns;

    // The returned mapping is read by key below. Each array must already be aligned to pnl_index
    // and columns.
    nb::object market = global("_build_market_arrays")(
        pnl_index, columns, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
        close_price, prev_close, buy_price, sell_price);
    // The stock count comes from the weight columns, and every market array must agree with it.
    const std::int64_t n_stocks = signal.cols;
    nb::object prev_arr = market_array(market, "prev_close_arr", "float64", n_days, n_stocks);
    nb::object buy_ok_arr = market_array(market, "can_buy_arr", "bool", n_days, n_stocks);
    nb::object sell_blocked_arr = market_array(market, "cant_sell_arr", "bool", n_days, n_stocks);
    nb::object close_arr = market_array(market, "close_arr", "float64", n_days, n_stocks);
    nb::object buy_arr = market_array(market, "buy_price_arr", "float64", n_days, n_stocks);
    nb::object sell_arr = market_array(market, "sell_price_arr", "float64", n_days, n_stocks);
    nb::object split_arr = market_array(market, "split_arr", "float64", n_days, n_stocks);
    nb::object dividend_arr = market_array(market, "dividend_arr", "float64", n_days, n_stocks);

    // Holding every array here is what keeps the raw views set below pointing at live buffers once
    // the local objects go out of scope.
    run.owners = {weights,  prev_arr, buy_ok_arr, sell_blocked_arr, close_arr,
                  buy_arr,  sell_arr, split_arr,  dividend_arr};
    k::DailyReturnInputs& in = run.in;
    in.signal = signal;
    // The pointer targets run.signal_rows itself. A copied DailyRun, or a later resize of the
    // vector, would leave it pointing at the old storage.
    in.signal_rows = signal_rows.data();
    in.can_buy = orvanta::flag_matrix(buy_ok_arr, "can_buy_arr");
    in.cant_sell = orvanta::flag_matrix(sell_blocked_arr, "cant_sell_arr");
    in.split = orvanta::f64_matrix(split_arr, "split_arr");
    in.dividend = orvanta::f64_matrix(dividend_arr, "dividend_arr");
    in.close = orvanta::f64_matrix(close_arr, "close_arr");
    in.prev_close = orvanta::f64_matrix(prev_arr, "prev_close_arr");
    in.buy_price = orvanta::f64_matrix(buy_arr, "buy_price_arr");
    in.sell_price = orvanta::f64_matrix(sell_arr, "sell_price_arr");
    in.n_days = n_days;
    in.n_stocks = n_stocks;
    in.total_money = money;
    in.fee = costs.fee;
    in.rule_fee = costs.rule_fee;
    in.lot_size = static_cast<double>(lot);
    return true;
}

nb::object empty_returns() {
    return orvanta::import_attr("pandas", "Series")("dtype"_a = "float64");
}

// Runs the daily walk (recording into `log` when given) and returns the daily returns.
nb::object run_returns(const DailyRun& run, k::TradeLog* log) {
    const std::int64_t n_days = run.in.n_days;
    const double money = run.in.total_money;
    // This is the output buffer the kernel fills with one cash figure per trading day.
    nb::object result = orvanta::empty_vector(n_days, "float64");
    double* daily = orvanta::f64_data(result);
    {
        // Pure arithmetic over the arrays `run` holds; lets other threads backtest meanwhile.
        nb::gil_scoped_release unlocked;
        // Both branches fill `daily` the same way; the recorded one also appends each trade to
        // `log`.
        if (log)
            k::vwap_daily_cash_recorded(run.in, daily, *log);
        else
            k::vwap_daily_cash(run.in, daily);
        // The kernel writes cash profit per day, and dividing by the fixed capital gives the
        // return. For example, a profit of 2e6 on 1e8 becomes 0.02.
        for (std::int64_t i = 0; i < n_days; ++i) daily[i] /= money;
    }
    // copy=False lets the Series wrap `result` without duplicating the buffer.
    return orvanta::import_attr("pandas", "Series")(result, "index"_a = run.pnl_index,
                                                     "copy"_a = false);
}

namespace {

nb::object calc_strategy_vwap_daily_return(
    nb::handle signal_matrix, nb::handle can_buy_stock, nb::handle cant_sell_stock,
    nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
    nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, nb::handle total_money,
    nb::handle fee, nb::handle rule_fee, nb::handle lot_size) {
    // The run stays alive across both calls, because the kernel views point into the arrays it
    // owns.
    DailyRun run;
    if (!prepare_run(run, signal_matrix, can_buy_stock, cant_sell_stock, split_factor,
                     dividend_factor, close_price, prev_close, buy_price, sell_price, total_money,
                     fee, rule_fee, lot_size))
        return empty_returns();
    // A null log takes the path that records no trades.
    return run_returns(run, nullptr);
}

}  // namespace

void register_daily_return(nb::module_& m) {
    // .none() lets a Python None reach the function. to_int64 then decides what None means for
    // rolling_window.
    m.def("_smooth_strategy_weights", &smooth_strategy_weights, "strategy_matrix"_a.none(),
          "rolling_window"_a.none(),
          "Rolling mean of the weights over ``rolling_window`` rows (NaN read as 0).\n\n"
          "0 or 1 returns ``strategy_matrix`` itself. Rows before a full window are\n"
          "dropped and an average of exactly 0 becomes NaN (no signal).");
    // The defaults are a capital of 1e8, fee rates of 0.0001 and 0.0005, and lots of 200 shares.
    m.def("calc_strategy_vwap_daily_return", &calc_strategy_vwap_daily_return,
          "signal_matrix"_a.none(), "can_buy_stock"_a.none(), "cant_sell_stock"_a.none(),
          "split_factor"_a.none(), "dividend_factor"_a.none(), "close_price"_a.none(),
          "prev_close"_a.none(), "buy_price"_a.none(), "sell_price"_a.none(),
          "total_money"_a.none() = 1e8, "fee"_a.none() = 0.0001, "rule_fee"_a.none() = 0.0005,
          "lot_size"_a.none() = 200,
          "Daily portfolio return of a target-weight matrix traded at VWAP prices.\n\n"
          "The weights of each date are traded on the next date of ``signal_matrix`` in\n"
          "whole lots of ``lot_size`` shares, sized at the previous close against the fixed\n"
          "``total_money``. Purchases are made only where ``can_buy_stock`` is True and\n"
          "sales only where ``cant_sell_stock`` is False; what is blocked is retried the\n"
          "next day. Splits and cash dividends are credited, ``fee`` is paid on both sides\n"
          "and ``rule_fee`` on sales (rates in [0, 1) with (1 - fee) - rule_fee > 0).\n"
          "Repeated dates or stocks are refused. Returns the profit of each day divided by\n"
          "``total_money``, indexed by the trading dates.");
}

}  // namespace vantor
