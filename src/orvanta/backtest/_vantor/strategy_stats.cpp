// Summary statistics of one backtest from the unified table and the weight matrix.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/holdings.h"
#include "kernels/series_stats.h"
#include "orvanta/arrays.h"
#include "orvanta/context.h"
#include "orvanta/pycall.h"
#include "registry.h"

using namespace nanobind::literals;

namespace vantor {

namespace {

namespace k = orvanta::kernels;

// NaN used both for the all-empty result and as the starting value of the holding count and
// turnover.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The key order of a result with no data differs from the computed one; readers go by key.
constexpr const char* kEmptyKeys[] = {
    "annual_return",   "long_sharp",      "max_dd",        "extra_annual_return",
    "extra_sharp",     "extra_max_dd",    "benchmark_annual_return",
    "benchmark_sharp", "return_corr",     "win_rate",      "excess_win_rate",
    "holding_count",   "turnover",
};

// One column of the table as a contiguous float64 run.
struct Values {
    // Holds the column object so the float64 view in `values` stays backed while `data` points
    // into it.
    nb::object series;
    orvanta::F64Vector values;
    const double* data;
    std::int64_t n;
    // Members are initialised in declaration order, so `values` is built from `series` and `data`
    // from `values`; reordering the fields would read them before they exist.
    Values(nb::handle frame, const char* name)
        : series(frame[name]),
          values(orvanta::f64_vector(series)),
          data(values.data),
          n(static_cast<std::int64_t>(values.size)) {}

    // Requires at least one row; calc_strategy_stats builds Values only after its empty-table
    // return.
    double last() const { return data[n - 1]; }

    // The column without its infinite and NaN days, as a Series.
    nb::object finite_series() const {
        // A bool array of n entries that finite_mask fills, then used as a boolean index so the
        // Series keeps its own index labels.
        nb::object mask = orvanta::empty_vector(n, "bool");
        k::finite_mask(data, n, reinterpret_cast<std::uint8_t*>(orvanta::array_info(mask).data));
        return series[mask];
    }
};

// Pearson correlation as pandas computes it; infinite days make it NaN, quietly.
nb::object quiet_corr(nb::handle a, nb::handle b) {
    // numpy.errstate suppresses invalid and divide warnings only while with_context runs the corr
    // call, so pandas' corr gives NaN without a warning.
    nb::object quiet = orvanta::import_attr("numpy", "errstate")("invalid"_a = "ignore",
                                                                 "divide"_a = "ignore");
    nb::object corr;
    orvanta::with_context(quiet, [&](nb::handle) { corr = a.attr("corr")(b); });
    return corr;
}

// Returns turnover as a Python float and writes the mean holding count through `holding_count`; a
// None or empty weight frame gives NaN for both.
nb::object holdings_and_turnover(nb::handle signal_df, double& holding_count) {
    holding_count = kNaN;
    if (signal_df.is_none() || nb::len(signal_df) == 0) return nb::float_(kNaN);
    nb::object values = orvanta::f64_values(signal_df);
    const k::MatrixView<double> weights = orvanta::f64_matrix(values, "signal_df");
    double turnover = kNaN;
    {
        // Both kernels read only the matrix view, whose buffer `values` owns for the whole block.
        nb::gil_scoped_release unlocked;  // reads `values`, kept alive here
        holding_count = k::mean_holding_count(weights);
        turnover = k::mean_turnover(weights);
    }
    return nb::float_(turnover);
}

nb::dict calc_strategy_stats(nb::handle total_frame, nb::handle signal_df) {
    // Drops every row with a NaN in any column, so `rows` counts complete rows only and every
    // column below has the same length.
    nb::object total = total_frame.attr("copy")().attr("dropna")();
    const auto rows = static_cast<std::int64_t>(nb::len(total));
    nb::dict stats;
    // All 13 keys are NaN here, so callers always see the same key set.
    if (rows == 0) {
        for (const char* key : kEmptyKeys) stats[key] = kNaN;
        return stats;
    }
    nb::object sharpe = global("safe_sharpe");
    nb::object periods = global("TRADING_DAYS_PER_YEAR");
    // If TRADING_DAYS_PER_YEAR is 252, 504 complete rows give 2.0 years.
    const double trading_years = static_cast<double>(rows) / nb::cast<double>(periods);

    const Values strategy(total, "daily_return");
    const Values benchmark(total, "index_daily_return");
    const Values excess(total, "extra_daily_return");
    const Values net_value(total, "long");
    const Values benchmark_net_value(total, "close_net_value");
    const Values drawdown(total, "max_drowdown");
    const Values excess_return(total, "extra_return");
    const Values excess_drawdown(total, "extra_max_drowdown");
    // Net value starts from 1, so its last value less 1 is the total return, e.g. 1.18 gives 0.18.
    const double benchmark_total_return = benchmark_net_value.last() - 1;

    double holding_count = kNaN;
    nb::object turnover = holdings_and_turnover(signal_df, holding_count);

    // Simple, not compounded: a final net value of 1.3 over 2 years gives 0.3 / 2 * 100 = 15.
    stats["annual_return"] = (net_value.last() - 1) / trading_years * 100;
    stats["long_sharp"] = sharpe(strategy.finite_series(), "periods"_a = periods);
    // The lowest drawdown value, skipping NaN, reported as its magnitude.
    stats["max_dd"] = std::fabs(k::min_skip_nan(drawdown.data, drawdown.n));
    stats["benchmark_annual_return"] = benchmark_total_return / trading_years * 100;
    stats["benchmark_sharp"] = sharpe(benchmark.finite_series(), "periods"_a = periods);
    // extra_return is already a total return, so nothing is subtracted before annualising.
    stats["extra_annual_return"] = excess_return.last() / trading_years * 100;
    stats["extra_sharp"] = sharpe(excess.finite_series(), "periods"_a = periods);
    stats["extra_max_dd"] = std::fabs(k::min_skip_nan(excess_drawdown.data, excess_drawdown.n));
    // Uses the full columns, infinite days included, unlike the Sharpe ratios, which use only
    // finite days.
    stats["return_corr"] = quiet_corr(strategy.series, benchmark.series);
    stats["win_rate"] = k::win_rate(strategy.data, strategy.n);
    stats["excess_win_rate"] = k::win_rate(excess.data, excess.n);
    stats["holding_count"] = holding_count;
    stats["turnover"] = turnover;
    return stats;
}

}  // namespace

void register_strategy_stats(nb::module_& m) {
    m.def("calc_strategy_stats", &calc_strategy_stats, "total_frame"_a.none(),
          "signal_df"_a.none(),
          "Summary statistics of a backtest: 13 keys.\n\n"
          "annual_return, benchmark_annual_return and extra_annual_return are in percent\n"
          "points per year; max_dd, extra_max_dd, win rates and turnover are ratios;\n"
          "holding_count is a number of stocks. A table without complete rows gives NaN for\n"
          "every key.");
}

}  // namespace vantor
