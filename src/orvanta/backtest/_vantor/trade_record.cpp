// _calc_strategy_vwap_daily_record: the daily returns together with what produced them -
// positions after each day's trades, the executed trades and the blocked ones.
#include <cstdint>
#include <utility>

#include "daily_run.h"
#include "kernels/daily_return.h"
#include "orvanta/arrays.h"
#include "orvanta/pycall.h"
#include "registry.h"

using namespace nanobind::literals;

namespace vantor {

namespace {

namespace k = orvanta::kernels;

// Category names are indexed by code: 0 is buy and 1 is sell, so this order must match the
// kernel's Side values.
nb::object sides(std::vector<std::int8_t>&& codes) {
    nb::list names;
    names.append("buy");  // k::Side::buy
    names.append("sell");
    return orvanta::import_attr("pandas", "Categorical")
        .attr("from_codes")(orvanta::numpy_vector(std::move(codes)), names);
}

// The date and code columns of rows given as day and stock positions.
void label_columns(nb::dict& table, const DailyRun& run, std::vector<std::int64_t>&& day,
                   std::vector<std::int64_t>&& stock) {
    // Converts positions into labels: day positions index pnl_index and stock positions index the
    // weight columns.
    table["date"] = run.pnl_index.attr("take")(orvanta::numpy_vector(std::move(day)));
    table["code"] = run.columns.attr("take")(orvanta::numpy_vector(std::move(stock)));
}

// Consumes the vectors of `t`; each one is moved into a numpy array, so `t` must not be read
// afterwards.
nb::object trades_frame(const DailyRun& run, k::TradeColumns&& t) {
    nb::dict table;
    label_columns(table, run, std::move(t.day), std::move(t.stock));
    table["side"] = sides(std::move(t.side));
    table["shares"] = orvanta::numpy_vector(std::move(t.shares));
    table["price"] = orvanta::numpy_vector(std::move(t.price));
    table["commission"] = orvanta::numpy_vector(std::move(t.commission));
    table["stamp_duty"] = orvanta::numpy_vector(std::move(t.stamp_duty));
    return orvanta::import_attr("pandas", "DataFrame")(table);
}

// Same shape as trades_frame, without prices and costs, since blocked trades never executed.
nb::object blocked_frame(const DailyRun& run, k::BlockedColumns&& b) {
    nb::dict table;
    label_columns(table, run, std::move(b.day), std::move(b.stock));
    table["side"] = sides(std::move(b.side));
    table["shares"] = orvanta::numpy_vector(std::move(b.shares));
    return orvanta::import_attr("pandas", "DataFrame")(table);
}

nb::dict record_of(nb::object positions, nb::object trades, nb::object blocked) {
    nb::dict record;
    record["positions"] = std::move(positions);
    record["trades"] = std::move(trades);
    record["blocked"] = std::move(blocked);
    return record;
}

// Prepares the run, walks it once with a TradeLog attached so the returns and the record come from
// the same walk, then turns the log into frames.
nb::object calc_strategy_vwap_daily_record(
    nb::handle signal_matrix, nb::handle can_buy_stock, nb::handle cant_sell_stock,
    nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
    nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, nb::handle total_money,
    nb::handle fee, nb::handle rule_fee, nb::handle lot_size) {
    DailyRun run;
    // Inputs that prepare_run rejects still give a two-item tuple: empty returns and a zero-row
    // record with the signal's columns.
    if (!prepare_run(run, signal_matrix, can_buy_stock, cant_sell_stock, split_factor,
                     dividend_factor, close_price, prev_close, buy_price, sell_price, total_money,
                     fee, rule_fee, lot_size))
        return nb::make_tuple(empty_returns(), empty_trade_record(signal_matrix));
    // Laid out like the weights, so the walk writes along its own direction.
    const bool fortran = run.in.signal.column_major();
    // Starts at zero shares for every day and stock.
    nb::object shares = orvanta::import_attr("numpy", "zeros")(
        nb::make_tuple(run.in.n_days, run.in.n_stocks), "float64", fortran ? "F" : "C");
    k::TradeLog log;
    // The walk writes positions straight into the `shares` buffer; `shares` must outlive
    // run_returns.
    log.positions = orvanta::mutable_f64_matrix(shares);
    nb::object returns = run_returns(run, &log);
    // copy=false wraps the buffer the walk just filled instead of duplicating a days x stocks
    // matrix.
    nb::object positions = orvanta::import_attr("pandas", "DataFrame")(
        shares, "index"_a = run.pnl_index, "columns"_a = run.columns, "copy"_a = false);
    k::TradeColumns trades;
    k::BlockedColumns blocked;
    {
        // Only C++ vectors from the log are read here, so Python objects are not touched without
        // the GIL.
        nb::gil_scoped_release unlocked;  // plain C++ over the log
        trades = k::trade_columns(log.trades, run.in.n_days);
        blocked = k::blocked_columns(log.blocked, run.in.n_days);
    }
    return nb::make_tuple(returns, record_of(positions, trades_frame(run, std::move(trades)),
                                             blocked_frame(run, std::move(blocked))));
}

}  // namespace

// Slicing the index 0:0 keeps its type and name but no rows, so the empty positions frame is 0 x
// stocks with the real column labels.
nb::dict empty_trade_record(nb::handle signal_matrix) {
    DailyRun none;
    none.pnl_index = signal_matrix.attr("index")[nb::slice(0, 0, 1)];
    none.columns = signal_matrix.attr("columns");
    nb::object positions = orvanta::import_attr("pandas", "DataFrame")(
        "index"_a = none.pnl_index, "columns"_a = none.columns, "dtype"_a = "float64");
    // Default-constructed columns give zero-row trades and blocked frames with the same column
    // names as a real record.
    return record_of(positions, trades_frame(none, {}), blocked_frame(none, {}));
}

void register_trade_record(nb::module_& m) {
    // Defaults match the entry point without a record, and fee and rule_fee are taken as
    // fractions, not percent.
    m.def("_calc_strategy_vwap_daily_record", &calc_strategy_vwap_daily_record,
          "signal_matrix"_a.none(), "can_buy_stock"_a.none(), "cant_sell_stock"_a.none(),
          "split_factor"_a.none(), "dividend_factor"_a.none(), "close_price"_a.none(),
          "prev_close"_a.none(), "buy_price"_a.none(), "sell_price"_a.none(),
          "total_money"_a.none() = 1e8, "fee"_a.none() = 0.0001, "rule_fee"_a.none() = 0.0005,
          "lot_size"_a.none() = 200,
          "calc_strategy_vwap_daily_return with a record of what it traded.\n\n"
          "Returns ``(daily_return, record)``: the very Series of\n"
          "calc_strategy_vwap_daily_return, and a dict of three frames.\n"
          "``positions``: shares held after each day's trades (days x stocks; share counts\n"
          "are never rescaled by a split). ``trades``: one row per executed trade with\n"
          "``date, code, side, shares, price, commission, stamp_duty``; a purchase is made\n"
          "at ``buy_price`` and pays ``fee``, a sale at ``split_factor * sell_price`` (the\n"
          "price of a share held into an ex-date) and pays ``fee`` and ``rule_fee``.\n"
          "``blocked``: one row per wanted trade a limit or suspension stopped, with\n"
          "``date, code, side, shares`` (the shares wanted). Rows are in date order, then\n"
          "in the order of the weight columns.");
}

}  // namespace vantor
