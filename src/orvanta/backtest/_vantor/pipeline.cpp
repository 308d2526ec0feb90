// run_strategy_backtest_core: align and clean the weights, compute the daily VWAP returns,
// join the primary benchmark, derive the unified table and statistics, summarise every
// benchmark and draw the charts when asked.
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
#include "report.h"
#include "trading_costs.h"

using namespace nanobind::literals;

namespace vantor {

namespace {

namespace k = orvanta::kernels;
using orvanta::None;

constexpr double kTradingDaysPerYear = 252.0;

// Turns C strings into a Python list in the given order; used for the column names of the empty
// table.
nb::list names(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* item : items) out.append(item);
    return out;
}

// Which rows (or columns) of a weight frame hold any non-NaN value. The scan stops at the
// first weight of each line, so on real weights it reads little of the matrix.
std::vector<std::uint8_t> lines_with_weight(nb::handle frame, bool columns) {
    // The returned object keeps the float64 buffer alive while the view below points into it,
    // including while the GIL is released.
    nb::object values = orvanta::f64_values(frame);
    const k::MatrixView<double> view = orvanta::f64_matrix(values, "strategy_matrix");
    // One flag per column or per row, zero-initialised, so a line the kernel does not mark stays
    // 0.
    std::vector<std::uint8_t> has(static_cast<std::size_t>(columns ? view.cols : view.rows));
    {
        // Releasing the GIL lets other Python threads run during the scan; no Python object may be
        // touched inside this block.
        nb::gil_scoped_release unlocked;  // reads `values`, which stays alive here
        if (columns)
            k::columns_with_weight(view, has.data());
        else
            k::rows_with_weight(view, has.data());
    }
    return has;
}

// Indices of the non-zero flags as a Python list, e.g. {1, 0, 1} gives [0, 2]; callers pass it to
// iloc or index.take.
nb::list positions_of(const std::vector<std::uint8_t>& flags) {
    nb::list out;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) out.append(i);
    return out;
}

// strategy_matrix restricted to the close matrix's dates and stocks, without the stocks
// that never have a weight. The frame itself is reused when nothing is dropped.
// Labels are compared in one form (dates of any type, codes with or without suffix).
nb::object aligned_weights(nb::handle strategy_matrix, nb::handle close_price) {
    // Each step below narrows `work` in turn; the caller's frame is not modified.
    nb::object work = nb::borrow(strategy_matrix);
    // A None answer from _labels_in leaves that axis as it is; otherwise it gives the labels of
    // the first axis found in the second.
    nb::object labels_in = orvanta::import_attr("orvanta.backtest._core", "_labels_in");
    nb::object dates = labels_in(work.attr("index"), close_price.attr("index"), "dates");
    if (!dates.is_none()) work = work.attr("loc")[dates];
    nb::object common = labels_in(work.attr("columns"), close_price.attr("columns"), "codes");
    if (!common.is_none())
        work =
            work.attr("loc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), common)];
    // Flags are taken after the date restriction, so a stock weighted only on dates outside the
    // close matrix is dropped too.
    std::vector<std::uint8_t> keep = lines_with_weight(work, true);
    // The first unflagged column triggers a positional selection of the flagged ones, e.g. flags
    // {1, 0, 1} keep columns 0 and 2; with no unflagged column the loop ends and `work` is
    // returned as it is.
    for (std::uint8_t flag : keep) {
        if (!flag)
            return work.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                    positions_of(keep))];
    }
    return work;
}

// Gives one row per benchmark that shares at least one valued date with `total`, and an empty
// frame when the dict is None or empty.
nb::object benchmark_summary_of(nb::handle benchmark_dict, nb::handle total, nb::module_& pd) {
    if (benchmark_dict.is_none() || nb::len(benchmark_dict) == 0) return pd.attr("DataFrame")();
    nb::object safe_sharpe = global("safe_sharpe");
    nb::object dates = total.attr("index");
    nb::object strategy = total["daily_return"];
    nb::object series_on = orvanta::import_attr("orvanta.backtest._core", "_series_on");
    nb::list rows;
    for (auto [name, bm_daily] : nb::borrow<nb::dict>(benchmark_dict)) {
        // The benchmark is put in the dates' label type, reindexed onto the result dates and
        // stripped of missing values, so only dates with a benchmark value remain.
        nb::object aligned = series_on(bm_daily, dates).attr("reindex")(dates).attr("dropna")();
        nb::object common_idx = dates.attr("intersection")(aligned.attr("index"));
        // A benchmark with no overlapping value gets no row rather than a row of NaNs.
        if (nb::len(common_idx) == 0) continue;
        nb::object strat = strategy.attr("loc")[common_idx];
        nb::object bench = aligned.attr("loc")[common_idx];
        // Excess is the plain daily difference, not a ratio.
        nb::object excess_daily = strat - bench;
        // Cumulative excess is summed, not compounded, matching the arithmetic annualisation
        // below.
        nb::object excess_cum = excess_daily.attr("cumsum")();
        nb::dict row;
        row["benchmark_name"] = name;
        // Arithmetic annualisation, e.g. a mean daily return of 0.0005 gives 0.126.
        row["benchmark_annual_return"] = bench.attr("mean")() * nb::float_(kTradingDaysPerYear);
        row["excess_annual_return"] = excess_daily.attr("mean")() * nb::float_(kTradingDaysPerYear);
        row["excess_sharpe"] = safe_sharpe(excess_daily, "periods"_a = 252);
        // Drawdown of the summed excess against its running peak, e.g. cumulative [0.02, 0.05,
        // 0.01, 0.03] has peaks [0.02, 0.05, 0.05, 0.05] and gives -0.04; it is 0 when the excess
        // never falls.
        row["excess_max_dd"] = (excess_cum - excess_cum.attr("cummax")()).attr("min")();
        rows.append(row);
    }
    return pd.attr("DataFrame")(rows);
}

// The record and the unified table it was built from (None when the result is empty), and
// when asked for, the positions and trades behind the daily returns.
struct PipelineRun {
    // The _StrategyCoreResult handed to Python on every path, empty or not.
    nb::object result;
    // None on every early exit; otherwise the frame from _build_total_backtesting_frame.
    nb::object total;
    // Stays None unless a recorded run was requested.
    nb::object trade_record = nb::none();
};

// The days after `last` dropped from each table of a trade record. Its rows are in date
// order, so a leading slice does it, and nothing is copied when every day stays.
nb::dict record_until(nb::handle trade_record, nb::handle last, std::size_t n_days) {
    // Returns the table itself when it already has `rows` rows, otherwise its first `rows` rows by
    // position.
    auto leading = [](nb::object table, std::size_t rows) -> nb::object {
        if (nb::len(table) == rows) return table;
        return table.attr("iloc")[nb::slice(nb::none(), nb::int_(rows), nb::none())];
    };
    nb::dict out;
    // Positions keep one row per kept day of the daily returns, so they are cut to that count.
    out["positions"] = leading(trade_record["positions"], n_days);
    for (const char* name : {"trades", "blocked"}) {
        nb::object table = trade_record[name];
        // Trades and blocked rows are counted by date instead, since a day can have several; with
        // dates [d1, d1, d2, d3] and last = d2 the sum is 3 and the first three rows stay.
        nb::object kept = table["date"].attr("__le__")(last).attr("sum")();
        out[name] = leading(table, nb::cast<std::size_t>(kept));
    }
    return out;
}

// Validates arguments, aligns and smooths the weights, computes daily returns, trims them to the
// last weighted date, joins the primary benchmark, then builds the unified table, statistics,
// summary and optional charts. Four points return the shared empty result: no weighted date, no
// daily returns, nothing left after trimming, and no date shared with the primary benchmark.
PipelineRun run_pipeline(nb::handle strategy_matrix, nb::handle can_buy_stock,
                         nb::handle cant_sell_stock, nb::handle split_factor,
                         nb::handle dividend_factor, nb::handle close_price,
                         nb::handle prev_close, nb::handle buy_price, nb::handle sell_price,
                         nb::handle benchmark_dict, nb::handle benchmark_names,
                         nb::handle rolling_window_arg, nb::handle total_money_arg,
                         nb::handle fee_arg, nb::handle rule_fee_arg, nb::handle plot_image_kind,
                         nb::handle plot_save_path, nb::handle strategy_name,
                         nb::handle plot_title, nb::handle lot_size, bool record) {
    orvanta::require_dict(benchmark_dict, "benchmark_dict", None::allowed);
    orvanta::require_str(benchmark_names, "benchmark_names");
    nb::int_ rolling_window = orvanta::to_int(rolling_window_arg, "rolling_window");
    nb::float_ total_money(orvanta::to_float(total_money_arg));
    // Fee and rule fee are wrapped as Python floats below so they pass unchanged to the
    // daily-return functions.
    const TradingCosts costs = trading_costs(fee_arg, rule_fee_arg);
    nb::float_ fee(costs.fee);
    nb::float_ rule_fee(costs.rule_fee);
    orvanta::require_str(plot_image_kind, "plot_image_kind", None::allowed);
    orvanta::require_str(strategy_name, "strategy_name");
    orvanta::require_str(plot_title, "plot_title", None::allowed);
    // Checked before alignment, which would pass a repeated stock on as two positions.
    orvanta::require_unique_labels(strategy_matrix.attr("index"), "strategy_matrix",
                                   orvanta::LabelAxis::dates);
    orvanta::require_unique_labels(strategy_matrix.attr("columns"), "strategy_matrix",
                                   orvanta::LabelAxis::stocks);

    nb::module_ pd = nb::module_::import_("pandas");
    nb::object result_type = global("_StrategyCoreResult");

    // Smoothing runs on the aligned frame, so it sees only the close matrix's dates and stocks.
    nb::object work = aligned_weights(strategy_matrix, close_price);
    work = global("_smooth_strategy_weights")(work, rolling_window);
    // Row flags are taken after smoothing, so dates that smoothing fills or empties count
    // accordingly.
    std::vector<std::uint8_t> has_weight = lines_with_weight(work, false);
    nb::list weighted_rows = positions_of(has_weight);

    // Column names of the unified table with no rows, so calc_strategy_stats can run on an empty
    // backtest.
    nb::object empty_frame =
        pd.attr("DataFrame")("columns"_a = names({"daily_return", "index_daily_return", "long",
                                                  "close_net_value", "max_drowdown", "extra_return",
                                                  "extra_max_drowdown", "extra_daily_return"}));
    // Computed once up front so every empty exit reuses the same statistics.
    nb::object empty_stats = global("calc_strategy_stats")(empty_frame, work);
    // Captures by reference; the empty record comes from the smoothed weights, giving tables
    // without rows when recording.
    auto empty_result = [&]() {
        nb::object empty = pd.attr("Series")("dtype"_a = "float64");
        return PipelineRun{result_type("strategy_name"_a = strategy_name, "daily_return"_a = empty,
                                       "cumulative_return"_a = empty, "stats"_a = empty_stats,
                                       "benchmark_summary"_a = pd.attr("DataFrame")(),
                                       "plot_paths"_a = nb::dict()),
                           nb::none(), record ? nb::object(empty_trade_record(work)) : nb::none()};
    };
    // No date carries any weight, so there is nothing to trade.
    if (nb::len(weighted_rows) == 0) return empty_result();

    // The same keyword set feeds both daily functions, so a recorded run walks the same inputs as
    // a plain one.
    nb::dict daily_args;
    daily_args["signal_matrix"] = work;
    daily_args["can_buy_stock"] = can_buy_stock;
    daily_args["cant_sell_stock"] = cant_sell_stock;
    daily_args["split_factor"] = split_factor;
    daily_args["dividend_factor"] = dividend_factor;
    daily_args["close_price"] = close_price;
    daily_args["prev_close"] = prev_close;
    daily_args["buy_price"] = buy_price;
    daily_args["sell_price"] = sell_price;
    daily_args["total_money"] = total_money;
    daily_args["fee"] = fee;
    daily_args["rule_fee"] = rule_fee;
    daily_args["lot_size"] = lot_size;
    nb::object daily_return;
    nb::object trade_record = nb::none();
    if (record) {
        // The recording variant returns a pair: the daily returns and the dict of positions,
        // trades and blocked trades.
        nb::object both = global("_calc_strategy_vwap_daily_record")(**daily_args);
        daily_return = both[0];
        trade_record = both[1];
    } else {
        daily_return = global("calc_strategy_vwap_daily_return")(**daily_args);
    }
    if (nb::len(daily_return) == 0) return empty_result();

    // Trailing rows without any weight do not extend the backtest.
    nb::object last_weighted = work.attr("index").attr("take")(weighted_rows).attr("max")();
    // Keeps days up to that date, e.g. with days D1 to D5 weighted through D3, D4 and D5 are
    // dropped.
    daily_return = daily_return[daily_return.attr("index").attr("__le__")(last_weighted)];
    // The day count is taken after trimming, so the positions match the kept returns.
    if (record) trade_record = record_until(trade_record, last_weighted, nb::len(daily_return));
    // Nothing is left when the only weighted date is the last one: the join below would end
    // empty as well, so stop here rather than bound the benchmark by an empty index.
    if (nb::len(daily_return) == 0) return empty_result();

    // The strategy's returns indexed by date, the left side of the benchmark join.
    nb::dict columns;
    columns["daily_return"] = daily_return;
    nb::object df = pd.attr("DataFrame")(columns);
    nb::object total_backtesting;
    // The primary benchmark is used only when the dict exists and holds the key `benchmark_names`.
    const bool has_primary =
        !benchmark_dict.is_none() && nb::borrow<nb::dict>(benchmark_dict).contains(benchmark_names);
    if (has_primary) {
        // Benchmark dates in the weights' label type, so the date filters below compare.
        nb::object primary = orvanta::import_attr("orvanta.backtest._core", "_series_on")(
            nb::borrow<nb::dict>(benchmark_dict)[benchmark_names], df.attr("index"));
        // Casting through the built-in float type yields a float64 series.
        nb::object as_float =
            primary.attr("astype")(nb::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)));
        // Infinite or missing benchmark days become 0, so they add nothing to its net value.
        nb::object bm_daily = orvanta::infinities_to_nan(as_float).attr("fillna")(0.0);
        // The benchmark's net value sums its returns from its own first date.
        nb::dict bm_columns;
        // Net value is 1 plus the running sum of returns, e.g. returns 0.01 and -0.02 give 1.01
        // and 0.99.
        bm_columns["close"] = bm_daily.attr("cumsum")().attr("add")(1.0);
        bm_columns["index_daily_return"] = bm_daily;
        nb::object benchmark = pd.attr("DataFrame")(bm_columns);
        nb::object df_dates = df.attr("index");
        // The date trimming comes after the cumulative sum, so the net value keeps what the
        // benchmark earned before the strategy's first date.
        benchmark =
            benchmark.attr("loc")[benchmark.attr("index").attr("__ge__")(df_dates.attr("min")())];
        benchmark =
            benchmark.attr("loc")[benchmark.attr("index").attr("__le__")(df_dates.attr("max")())];
        nb::list parts;
        parts.append(df);
        parts.append(benchmark);
        // The inner join keeps only dates present in both, so strategy days the benchmark lacks
        // leave the result here.
        total_backtesting = pd.attr("concat")(parts, "axis"_a = 1, "join"_a = "inner");
    } else {
        // A flat benchmark: zero returns, net value 1.
        total_backtesting = df.attr("assign")("index_daily_return"_a = 0.0, "close"_a = 1.0);
    }
    // Empty when the strategy and benchmark share no date.
    if (nb::len(total_backtesting) == 0) return empty_result();

    // The built frame provides the "long" column read below as the cumulative return.
    nb::object total = global("_build_total_backtesting_frame")(total_backtesting);
    nb::object stats = global("calc_strategy_stats")(total, work);
    // Summarises every benchmark in the dict, the primary included, against the final table's
    // dates.
    nb::object benchmark_summary = benchmark_summary_of(benchmark_dict, total, pd);

    nb::dict plot_paths;
    // Both must be set; with the bound default "large" for the image kind, the save path alone
    // decides by default.
    if (!plot_image_kind.is_none() && !plot_save_path.is_none()) {
        nb::object main_path = orvanta::import_attr("pathlib", "Path")(plot_save_path);
        // E.g. "out/perf.png" gives "perf_weekly_net_value.png", placed by with_name in the same
        // directory.
        std::string weekly_name = std::string(orvanta::utf8(main_path.attr("stem"))) +
                                  "_weekly_net_value" +
                                  std::string(orvanta::utf8(main_path.attr("suffix")));
        nb::object weekly_path = main_path.attr("with_name")(weekly_name);
        // benchmark_missing is true exactly when the flat zero-return benchmark was used.
        global("plot_strategy_performance")(
            "total"_a = total, "stats"_a = stats, "strategy_name"_a = strategy_name,
            "plot_title"_a = plot_title, "save_path"_a = main_path,
            "image_kind"_a = plot_image_kind, "benchmark_name"_a = benchmark_names,
            "rolling_window"_a = rolling_window, "benchmark_missing"_a = !has_primary);
        global("plot_weekly_net_value")("total"_a = total, "strategy_name"_a = strategy_name,
                                        "plot_title"_a = plot_title, "save_path"_a = weekly_path,
                                        "image_kind"_a = plot_image_kind,
                                        "benchmark_name"_a = benchmark_names,
                                        "benchmark_missing"_a = !has_primary);
        // Paths are returned as strings, not Path objects.
        plot_paths["main"] = nb::str(main_path);
        plot_paths["weekly_net_value"] = nb::str(weekly_path);
    }
    return PipelineRun{
        result_type("strategy_name"_a = strategy_name, "daily_return"_a = total["daily_return"],
                    "cumulative_return"_a = total["long"], "stats"_a = stats,
                    "benchmark_summary"_a = benchmark_summary, "plot_paths"_a = plot_paths),
        total, trade_record};
}

// Fixes the lot size at 200, never records, and returns only the result object.
nb::object run_strategy_backtest_core(
    nb::handle strategy_matrix, nb::handle can_buy_stock, nb::handle cant_sell_stock,
    nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
    nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, nb::handle benchmark_dict,
    nb::handle benchmark_names, nb::handle rolling_window, nb::handle total_money, nb::handle fee,
    nb::handle rule_fee, nb::handle plot_image_kind, nb::handle plot_save_path,
    nb::handle strategy_name, nb::handle plot_title) {
    return run_pipeline(strategy_matrix, can_buy_stock, cant_sell_stock, split_factor,
                        dividend_factor, close_price, prev_close, buy_price, sell_price,
                        benchmark_dict, benchmark_names, rolling_window, total_money, fee,
                        rule_fee, plot_image_kind, plot_save_path, strategy_name, plot_title,
                        nb::int_(200), false)
        .result;
}

// The same pipeline with the lot size chosen by the caller; also hands back the unified
// table, which the public result keeps for its reports, and with `Record` the positions,
// trades and blocked trades of the same walk.
template <bool Record>
nb::tuple run_strategy_backtest(
    nb::handle strategy_matrix, nb::handle can_buy_stock, nb::handle cant_sell_stock,
    nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
    nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, nb::handle benchmark_dict,
    nb::handle benchmark_names, nb::handle rolling_window, nb::handle total_money, nb::handle fee,
    nb::handle rule_fee, nb::handle plot_image_kind, nb::handle plot_save_path,
    nb::handle strategy_name, nb::handle plot_title, nb::handle lot_size) {
    PipelineRun run = run_pipeline(strategy_matrix, can_buy_stock, cant_sell_stock, split_factor,
                                   dividend_factor, close_price, prev_close, buy_price,
                                   sell_price, benchmark_dict, benchmark_names, rolling_window,
                                   total_money, fee, rule_fee, plot_image_kind, plot_save_path,
                                   strategy_name, plot_title, lot_size, Record);
    // With Record the tuple also carries the trade record; otherwise the pair of result and table.
    if constexpr (Record) return nb::make_tuple(run.result, run.total, run.trade_record);
    return nb::make_tuple(run.result, run.total);
}

}  // namespace

// Every argument accepts None at the binding level, so type and value checks happen inside the
// pipeline; the three bindings share the same defaults, the two underscored ones adding lot_size.
void register_pipeline(nb::module_& m) {
    m.def("run_strategy_backtest_core", &run_strategy_backtest_core, "strategy_matrix"_a.none(),
          "can_buy_stock"_a.none(), "cant_sell_stock"_a.none(), "split_factor"_a.none(),
          "dividend_factor"_a.none(), "close_price"_a.none(), "prev_close"_a.none(),
          "buy_price"_a.none(), "sell_price"_a.none(), "benchmark_dict"_a.none() = nb::none(),
          "benchmark_names"_a.none() = "000852", "rolling_window"_a.none() = 0,
          "total_money"_a.none() = 1e8, "fee"_a.none() = 0.0001, "rule_fee"_a.none() = 0.0005,
          "plot_image_kind"_a.none() = "large", "plot_save_path"_a.none() = nb::none(),
          "strategy_name"_a.none() = "strategy", "plot_title"_a.none() = nb::none(),
          "Run a single-strategy backtest and return a _StrategyCoreResult.\n\n"
          "The weights are restricted to the close matrix's dates and stocks, optionally\n"
          "smoothed over ``rolling_window`` days, traded at VWAP with lot rounding and fees,\n"
          "and compared with the primary benchmark ``benchmark_names`` of ``benchmark_dict``\n"
          "(a flat benchmark when it is missing). ``benchmark_summary`` has one row per\n"
          "benchmark that overlaps the result dates. Charts are drawn only when both\n"
          "``plot_image_kind`` and ``plot_save_path`` are given; the weekly chart goes to the\n"
          "main path's stem followed by \"_weekly_net_value\".");
    m.def("_run_strategy_backtest", &run_strategy_backtest<false>, "strategy_matrix"_a.none(),
          "can_buy_stock"_a.none(), "cant_sell_stock"_a.none(), "split_factor"_a.none(),
          "dividend_factor"_a.none(), "close_price"_a.none(), "prev_close"_a.none(),
          "buy_price"_a.none(), "sell_price"_a.none(), "benchmark_dict"_a.none() = nb::none(),
          "benchmark_names"_a.none() = "000852", "rolling_window"_a.none() = 0,
          "total_money"_a.none() = 1e8, "fee"_a.none() = 0.0001, "rule_fee"_a.none() = 0.0005,
          "plot_image_kind"_a.none() = "large", "plot_save_path"_a.none() = nb::none(),
          "strategy_name"_a.none() = "strategy", "plot_title"_a.none() = nb::none(),
          "lot_size"_a.none() = 200,
          "run_strategy_backtest_core with a chosen ``lot_size``.\n\n"
          "Returns ``(result, total)``: the _StrategyCoreResult and the unified backtest\n"
          "table it was derived from (None when the result is empty).");
    m.def("_run_strategy_backtest_recorded", &run_strategy_backtest<true>,
          "strategy_matrix"_a.none(), "can_buy_stock"_a.none(), "cant_sell_stock"_a.none(),
          "split_factor"_a.none(), "dividend_factor"_a.none(), "close_price"_a.none(),
          "prev_close"_a.none(), "buy_price"_a.none(), "sell_price"_a.none(),
          "benchmark_dict"_a.none() = nb::none(), "benchmark_names"_a.none() = "000852",
          "rolling_window"_a.none() = 0, "total_money"_a.none() = 1e8, "fee"_a.none() = 0.0001,
          "rule_fee"_a.none() = 0.0005, "plot_image_kind"_a.none() = "large",
          "plot_save_path"_a.none() = nb::none(), "strategy_name"_a.none() = "strategy",
          "plot_title"_a.none() = nb::none(), "lot_size"_a.none() = 200,
          "_run_strategy_backtest that also records what the strategy traded.\n\n"
          "Returns ``(result, total, record)``; ``record`` is the dict of\n"
          "_calc_strategy_vwap_daily_record (positions, trades, blocked) over the days of\n"
          "the daily walk up to the last weighted date, without rows when the result is\n"
          "empty. Days the primary benchmark lacks stay in the record though not in\n"
          "``result``.");
}

}  // namespace vantor
