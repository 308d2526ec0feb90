// The main result chart: metric cards, cumulative and excess returns with drawdowns, yearly
// bars, rolling excess stability, drawdowns, a summary table and the yearly metrics table.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "charts.h"
#include "kernels/rolling_window.h"
#include "orvanta/args.h"
#include "orvanta/arrays.h"
#include "orvanta/pycall.h"
#include "report.h"

namespace vantor {

namespace {

using namespace nb::literals;
using orvanta::float_list;
using orvanta::None;

// Draws the main backtest figure with matplotlib from a results frame `total` and a `stats` dict.
// plot_strategy_performance checks the arguments, takes PlotLock and calls the registered
// _plot_strategy_performance_unlocked by name, so all drawing happens while the lock is held. The
// unlocked function derives cumulative, drawdown, daily and yearly series from named columns of
// `total`, and make_layout builds a wide or tall grid of panels. Helpers such as draw_cards,
// draw_yearly_bars, draw_rolling and draw_summary_table then fill the panels, and the figure is
// saved once at the end. The Pyplot object from drawing_preamble is passed down for its percent
// formatter.
constexpr long kRollingStabilityDays = 60;
// This is the floor for the rolling window when fewer than kRollingStabilityDays daily rows exist.
constexpr long kMinRollingStabilityDays = 5;
// The rolling Sharpe is scaled by the square root of this value, about 15.87.
constexpr double kTradingDaysPerYear = 252.0;

// fill_between receives plain float64 arrays rather than Series.
nb::object as_floats(nb::handle series) { return series.attr("to_numpy")("dtype"_a = "float64"); }

struct Card {
    const char* label;
    const char* key;
    // Each formatter receives the stats value and a digit count; draw_cards always passes 2.
    std::string (*format)(nb::handle, int);
};

void draw_cards(nb::handle ax, nb::handle stats) {
    const Card cards[] = {
        {"Strategy Ann.", "annual_return", &format_pct_points},
        {"Strategy Sharpe", "long_sharp", &format_num},
        {"Strategy Max DD", "max_dd", &format_pct},
        {"Excess Ann.", "extra_annual_return", &format_pct_points},
        {"Excess Sharpe", "extra_sharp", &format_num},
        {"Excess Max DD", "extra_max_dd", &format_pct},
        {"Strategy Win", "win_rate", &format_pct},
        {"Excess Win", "excess_win_rate", &format_pct},
        {"Turnover", "turnover", &format_pct},
    };
    // The cards are spread evenly across the axes. With 9 cards, card i is centred at (i + 0.5) /
    // 9, so the first sits at about 0.056 and the last at about 0.944.
    const double n = static_cast<double>(std::size(cards));
    ax.attr("axis")("off");
    nb::dict box;
    box["boxstyle"] = "round,pad=0.34";
    box["facecolor"] = "white";
    box["edgecolor"] = "#d6dbe6";
    box["linewidth"] = 1.0;
    nb::object to_axes = ax.attr("transAxes");
    for (std::size_t i = 0; i < std::size(cards); ++i) {
        const double x = (static_cast<double>(i) + 0.5) / n;
        // stats.get yields None for an absent key, and that None goes to the formatter as it is.
        nb::object value = stats.attr("get")(cards[i].key);
        // In axes coordinates, the value box sits at height 0.6 with its label below at 0.2.
        ax.attr("text")(x, 0.6, cards[i].format(value, 2), "transform"_a = to_axes,
                        "ha"_a = "center", "va"_a = "center", "fontsize"_a = 13,
                        "fontweight"_a = "bold", "color"_a = "#0f172a", "bbox"_a = box);
        ax.attr("text")(x, 0.2, cards[i].label, "transform"_a = to_axes, "ha"_a = "center",
                        "va"_a = "center", "fontsize"_a = 8.5, "color"_a = "#64748b");
    }
}

struct Panels {
    nb::object cards, cum, excess, year, rolling, drawdown, table, yearly_table;
};

Panels make_layout(nb::handle fig, bool is_long) {
    Panels p;
    // r0, r1, c0 and c1 bound the rows and columns of a cell. For example, (0, 1, 0, 2) is the
    // whole first row of a two-column grid.
    auto add = [&](nb::handle gs, long r0, long r1, long c0, long c1) {
        return fig.attr("add_subplot")(grid_cell(gs, r0, r1, c0, c1));
    };
    // In the tall layout each panel has a full-width row, except the yearly bars and the rolling
    // panel, which share row 3.
    if (is_long) {
        nb::object gs = fig.attr("add_gridspec")(
            7, 2, "height_ratios"_a = float_list({0.7, 3.2, 3.0, 2.7, 2.7, 1.5, 2.0}),
            "hspace"_a = 0.42, "wspace"_a = 0.22);
        p.cards = add(gs, 0, 1, 0, 2);
        p.cum = add(gs, 1, 2, 0, 2);
        p.excess = add(gs, 2, 3, 0, 2);
        p.year = add(gs, 3, 4, 0, 1);
        p.rolling = add(gs, 3, 4, 1, 2);
        p.drawdown = add(gs, 4, 5, 0, 2);
        p.table = add(gs, 5, 6, 0, 2);
        p.yearly_table = add(gs, 6, 7, 0, 2);
    } else {
        nb::object gs =
            fig.attr("add_gridspec")(4, 3, "height_ratios"_a = float_list({0.62, 2.55, 2.15, 1.6}),
                                     "width_ratios"_a = float_list({1.05, 1.05, 1.0}));
        p.cards = add(gs, 0, 1, 0, 3);
        p.cum = add(gs, 1, 2, 0, 2);
        p.excess = add(gs, 1, 2, 2, 3);
        p.year = add(gs, 2, 3, 0, 1);
        p.rolling = add(gs, 2, 3, 1, 2);
        p.drawdown = add(gs, 2, 3, 2, 3);
        p.table = add(gs, 3, 4, 0, 1);
        p.yearly_table = add(gs, 3, 4, 1, 3);
    }
    return p;
}

void draw_yearly_bars(const Pyplot& py, nb::handle ax, nb::handle yearly,
                      nb::handle benchmark_name, bool benchmark_missing) {
    const std::size_t n_years = nb::len(yearly);
    if (n_years > 0) {
        // Each year occupies one unit slot. Strategy bars sit width to the left, benchmark bars
        // are centred and excess bars sit width to the right, so three bars fill 0.78 of a slot.
        nb::object x = orvanta::import_attr("numpy", "arange")(n_years);
        const double width = 0.26;
        ax.attr("bar")(x - nb::float_(width), yearly["daily_return"], width, "label"_a = "Strategy",
                       "color"_a = kStrategyBlue, "alpha"_a = 0.86);
        if (!benchmark_missing)
            ax.attr("bar")(x, yearly["index_daily_return"], width, "label"_a = benchmark_name,
                           "color"_a = kBenchmarkInk, "alpha"_a = 0.72);
        nb::object excess_values = yearly["extra_daily_return"];
        nb::object excess_bars =
            ax.attr("bar")(x + nb::float_(width), excess_values, width, "label"_a = "Excess",
                           "color"_a = kExcessRed, "alpha"_a = 0.82);

        // The label offset is scaled from all three yearly columns, including the benchmark column
        // even when its bars are not drawn.
        Column all = column_values(yearly.attr("to_numpy")("dtype"_a = "float64").attr("ravel")());
        // Largest absolute yearly figure of all three columns, NaN skipped (numpy.nanmax).
        double max_abs = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t i = 0; i < all.size; ++i) {
            const double a = std::fabs(all.data[i]);
            if (!std::isnan(a) && (std::isnan(max_abs) || a > max_abs)) max_abs = a;
        }
        // The offset is 2.5% of the largest absolute figure, with a floor of 0.003. A maximum of
        // 0.40 gives 0.01, a maximum of 0.08 gives 0.003, and an all-NaN frame also gives 0.003.
        const double offset = std::isfinite(max_abs) ? std::max(max_abs * 0.025, 0.003) : 0.003;

        // The values are matched to the bars by position, in the order the bar container yields
        // them.
        nb::list values = nb::borrow<nb::list>(excess_values.attr("tolist")());
        std::size_t i = 0;
        for (nb::handle bar : excess_bars) {
            nb::handle value = values[i++];
            // A year whose excess is missing gets a bar call but no text label.
            if (is_missing(value)) continue;
            const double v = nb::cast<double>(value);
            const double bx = nb::cast<double>(bar.attr("get_x")()) +
                              nb::cast<double>(bar.attr("get_width")()) / 2.0;
            // A zero excess counts as up, so its label sits above the axis.
            const bool up = v >= 0.0;
            ax.attr("text")(bx, up ? v + offset : v - offset, format_pct(value), "ha"_a = "center",
                            "va"_a = up ? "bottom" : "top", "fontsize"_a = 8.2,
                            "color"_a = "#991b1b", "rotation"_a = 90);
        }
        // The extra vertical margin leaves room for the rotated labels beyond the tallest bars.
        ax.attr("margins")("y"_a = 0.22);
        ax.attr("set_xticks")(x);
        ax.attr("set_xticklabels")(yearly.attr("index").attr("astype")("str"), "rotation"_a = 45,
                                   "ha"_a = "right");
        ax.attr("legend")("loc"_a = "best", "frameon"_a = true, "framealpha"_a = 0.92);
    } else {
        centred_note(ax, "No yearly data");
    }
    // The zero line, title and percent axis are drawn even when there is no yearly data.
    reference_line(ax, 0.0);
    ax.attr("set_title")("Yearly Return");
    ax.attr("yaxis").attr("set_major_formatter")(py.percent());
}

void draw_rolling(const Pyplot& py, nb::handle fig, nb::handle ax, nb::handle daily) {
    const long n = static_cast<long>(nb::len(daily));
    // With 60 or more days the window is 60. Otherwise it is a third of the days with a floor of
    // 5, so 30 days give 10, 12 days give 5, and 4 days give 5, which then fails the test below
    // and shows the note.
    const long rolling_days = n >= kRollingStabilityDays
                                  ? kRollingStabilityDays
                                  : std::max(n / 3, kMinRollingStabilityDays);
    if (n >= rolling_days && rolling_days > 1) {
        nb::object excess = daily["extra_daily_return"];
        nb::object window = excess.attr("rolling")(rolling_days);
        // The rolling mean over the rolling standard deviation is annualised with sqrt(252). The
        // first rolling_days - 1 points are NaN.
        nb::object sharpe = window.attr("mean")() / window.attr("std")() *
                            nb::float_(std::sqrt(kTradingDaysPerYear));

        // The raw column buffer is what lets the kernel below run without the GIL.
        Column values = column_values(excess);
        nb::object win = orvanta::empty_vector(n, "float64");
        double* out = orvanta::f64_data(win);
        {
            // Reads the column buffer and writes the new array; no Python object is touched.
            nb::gil_scoped_release unlocked;
            // The kernel writes one value per day into `win`, which is plotted as the win rate on
            // a percent twin axis.
            orvanta::kernels::rolling_positive_share(values.data, values.size,
                                                     static_cast<std::size_t>(rolling_days), out);
        }
        nb::object index = excess.attr("index");
        const std::string days = std::to_string(rolling_days);
        ax.attr("plot")(index, sharpe, "color"_a = "#7c3aed", "linewidth"_a = 2.0,
                        "label"_a = days + "D Excess Sharpe");
        reference_line(ax, 0.0);
        // The twin axis shares the dates but gives the win rate its own y scale.
        nb::object twin = ax.attr("twinx")();
        twin.attr("plot")(index, win, "color"_a = "#16a34a", "linewidth"_a = 1.6, "alpha"_a = 0.8,
                          "label"_a = days + "D Win Rate");
        twin.attr("yaxis").attr("set_major_formatter")(py.percent());
        twin_without_grid(twin);
        date_axis(fig, ax);
        // A single legend lists the lines of both axes.
        merged_legend(ax, twin, "best");
    } else {
        centred_note(ax, "Not enough data");
    }
    ax.attr("set_title")("Rolling Excess Stability");
}

// A return panel with its drawdown twin: zero line, title and both axes in percent.
void label_return_panel(const Pyplot& py, nb::handle ax, nb::handle drawdown_twin,
                        const char* title, const char* ylabel) {
    reference_line(ax, 0.0);
    ax.attr("set_title")(title);
    ax.attr("set_ylabel")(ylabel);
    ax.attr("yaxis").attr("set_major_formatter")(py.percent());
    drawdown_twin.attr("set_ylabel")("Drawdown");
    drawdown_twin.attr("yaxis").attr("set_major_formatter")(py.percent());
}

void draw_summary_table(nb::handle ax, nb::handle plot_df, nb::handle stats, nb::handle yearly,
                        const ChartArgs& args, long rolling_window, bool is_long,
                        bool benchmark_missing) {
    ax.attr("axis")("off");
    nb::object index = plot_df.attr("index");
    const std::size_t n_rows = nb::len(plot_df);
    // This reads the first and last index entries. That works only because the caller returns
    // early on an empty frame.
    std::string date_range =
        std::string(orvanta::utf8(index[0].attr("strftime")("%Y-%m-%d"))) + " ~ " +
        std::string(orvanta::utf8(index[nb::int_(n_rows - 1)].attr("strftime")("%Y-%m-%d")));
    // With no yearly rows, an empty float Series is passed instead, so format_annual_excess always
    // receives a Series.
    nb::object annual_excess =
        nb::len(yearly) > 0 ? nb::object(yearly["extra_daily_return"])
                            : orvanta::import_attr("pandas", "Series")("dtype"_a = "float64");
    auto get = [&](const char* key) { return stats.attr("get")(key); };

    std::vector<std::pair<const char*, std::string>> rows = {
        {"Date Range", date_range},
        {"Trading Days", std::to_string(n_rows)},
        {"Rolling Window", std::to_string(rolling_window)},
        {"Benchmark", std::string(orvanta::utf8(args.benchmark_name)) +
                          (benchmark_missing ? " (no data)" : "")},
        {"Benchmark Ann.", format_pct_points(get("benchmark_annual_return"))},
        {"Benchmark Sharpe", format_num(get("benchmark_sharp"))},
        {"Return Corr.", format_num(get("return_corr"))},
        {"Avg Holding", format_num(get("holding_count"), 0)},
        {"Turnover", format_pct(get("turnover"))},
        {"Excess Win Rate", format_pct(get("excess_win_rate"))},
        {"Annual Excess", format_annual_excess(annual_excess)},
    };
    nb::list cell_text;
    for (auto& [metric, value] : rows) cell_text.append(nb::make_tuple(metric, value));
    nb::list labels = orvanta::str_list({"Metric", "Value"});
    // The tall layout is wider, so its value column takes a larger share.
    nb::list widths = is_long ? float_list({0.26, 0.74}) : float_list({0.42, 0.58});
    nb::object table =
        ax.attr("table")("cellText"_a = cell_text, "colLabels"_a = labels, "loc"_a = "center",
                         "cellLoc"_a = "left", "colLoc"_a = "left", "colWidths"_a = widths);
    style_table(table, 9.4, 1.28);
    fit_table_to_axes(ax, table, " | ");
}

void plot_strategy_performance_unlocked(nb::handle total, nb::handle stats,
                                        nb::handle strategy_name, nb::handle plot_title,
                                        nb::handle save_path, nb::handle image_kind,
                                        nb::handle benchmark_name, nb::handle rolling_window_arg,
                                        nb::handle benchmark_missing_arg) {
    orvanta::require_dict(stats, "stats");
    const bool benchmark_missing = orvanta::truthy(benchmark_missing_arg);
    ChartArgs args = check_chart_args(strategy_name, plot_title, image_kind, benchmark_name);
    const long rolling_window =
        static_cast<long>(orvanta::to_int64(rolling_window_arg, "rolling_window"));
    const bool is_long = is_long_layout(args);

    Pyplot py = drawing_preamble();
    nb::object plot_df = global("_with_datetime_index")(total);
    // An empty frame returns before any figure is created, so nothing is saved.
    if (nb::cast<bool>(plot_df.attr("empty"))) return;

    // A Python int keeps the arithmetic below on pandas operators.
    nb::object one = nb::int_(1);
    // The column minus 1 is plotted as a return, so 1.25 becomes 25%.
    nb::object strategy_cum = plot_df["long"] - one;
    nb::object close_nav = plot_df["close_net_value"];
    nb::object benchmark_cum = close_nav - one;
    nb::object excess_cum = plot_df["extra_return"];
    nb::object strategy_dd = plot_df["max_drowdown"];
    // This subtracts the running peak from the net value: a peak of 1.2 followed by 1.08 gives
    // -0.12.
    nb::object benchmark_dd = close_nav - close_nav.attr("expanding")().attr("max")();
    nb::object excess_dd = plot_df["extra_max_drowdown"];
    nb::list daily_columns =
        orvanta::str_list({"daily_return", "index_daily_return", "extra_daily_return"});
    // Working on a copy means the groupby and rolling calls cannot touch plot_df.
    nb::object daily = plot_df[daily_columns].attr("copy")();
    // Yearly figures are sums of daily returns, not compounded: two days of +10% give 20%.
    nb::object yearly = daily.attr("groupby")(daily.attr("index").attr("year")).attr("sum")();
    nb::object yearly_metrics = calc_yearly_performance_metrics(daily);

    // Only the wide figure uses constrained layout. The tall one is placed by the margins given to
    // fig.save.
    nb::object figure = is_long ? py.plt.attr("figure")("figsize"_a = nb::make_tuple(15.5, 34.0),
                                                        "constrained_layout"_a = false)
                                : py.plt.attr("figure")("figsize"_a = nb::make_tuple(20.0, 13.2),
                                                        "constrained_layout"_a = true);
    // The figure is written out once, by fig.save at the end.
    Figure fig(py, figure);
    Panels p = make_layout(fig.get(), is_long);
    const std::string title = title_text(args, " | Strategy Performance");
    warn_if_cjk_unavailable(py.has_cjk_font, title);
    fig.get().attr("suptitle")(title, "fontsize"_a = 17,
                               "fontweight"_a = "bold", "color"_a = kBenchmarkInk,
                               "y"_a = is_long ? 0.986 : 0.997);

    draw_cards(p.cards, stats);

    nb::object dates = plot_df.attr("index");
    nb::object zero = nb::int_(0);
    p.cum.attr("plot")(dates, strategy_cum, "color"_a = kStrategyBlue, "linewidth"_a = 2.4,
                       "label"_a = "Strategy");
    if (!benchmark_missing)
        p.cum.attr("plot")(dates, benchmark_cum, "color"_a = kBenchmarkInk, "linewidth"_a = 1.7,
                           "linestyle"_a = "--", "label"_a = benchmark_name);
    nb::object cum_dd = p.cum.attr("twinx")();
    // The drawdown twin sits behind the return lines; the host's background is hidden so
    // the fills show through it.
    cum_dd.attr("set_zorder")(p.cum.attr("get_zorder")() - one);
    p.cum.attr("patch").attr("set_visible")(false);
    // The drawdown fills use zorder 0 within the twin, which itself sits behind the return axis.
    cum_dd.attr("fill_between")(dates, zero, as_floats(strategy_dd), "color"_a = kStrategyDrawdown,
                                "alpha"_a = 0.28, "zorder"_a = 0, "label"_a = "Strategy Drawdown");
    if (!benchmark_missing)
        cum_dd.attr("fill_between")(
            dates, zero, as_floats(benchmark_dd), "color"_a = "#d1d5db", "alpha"_a = 0.24,
            "zorder"_a = 0, "label"_a = std::string(orvanta::utf8(benchmark_name)) + " Drawdown");
    label_return_panel(py, p.cum, cum_dd, "Cumulative Return", "Return");
    // The twin draws no grid, and its top spine is hidden.
    cum_dd.attr("grid")(false);
    cum_dd.attr("spines")["top"].attr("set_visible")(false);
    merged_legend(p.cum, cum_dd, "upper left");
    if (benchmark_missing) benchmark_missing_note(p.cum, benchmark_name);

    p.excess.attr("plot")(dates, excess_cum, "color"_a = kExcessRed, "linewidth"_a = 2.2,
                          "label"_a = "Excess Return");
    // Excess drawdown gets its own y scale on a twin axis.
    nb::object excess_2 = p.excess.attr("twinx")();
    excess_2.attr("fill_between")(dates, zero, as_floats(excess_dd), "color"_a = "#fecaca",
                                  "alpha"_a = 0.34, "label"_a = "Excess Drawdown");
    label_return_panel(py, p.excess, excess_2, "Excess Return & Drawdown", "Excess Return");
    twin_without_grid(excess_2);
    merged_legend(p.excess, excess_2, "upper left");

    draw_yearly_bars(py, p.year, yearly, benchmark_name, benchmark_missing);
    draw_rolling(py, fig.get(), p.rolling, daily);

    p.drawdown.attr("fill_between")(dates, zero, as_floats(strategy_dd),
                                    "color"_a = kStrategyDrawdown, "alpha"_a = 0.62,
                                    "label"_a = "Strategy Drawdown");
    p.drawdown.attr("plot")(dates, excess_dd, "color"_a = kExcessRed, "linewidth"_a = 1.7,
                            "label"_a = "Excess Drawdown");
    reference_line(p.drawdown, 0.0);
    p.drawdown.attr("set_title")("Drawdown");
    p.drawdown.attr("yaxis").attr("set_major_formatter")(py.percent());
    p.drawdown.attr("legend")("loc"_a = "lower left", "frameon"_a = true, "framealpha"_a = 0.92);

    draw_summary_table(p.table, plot_df, stats, yearly, args, rolling_window, is_long,
                       benchmark_missing);
    draw_yearly_metrics_table(p.yearly_table, yearly_metrics);
    // Only the three panels plotted against dates get date-formatted x axes.
    for (nb::handle ax : {p.cum, p.excess, p.drawdown}) date_axis(fig.get(), ax);
    axis_finish({p.cum, p.excess, p.year, p.rolling, p.drawdown});
    fig.save(save_path, is_long, 0.06, 0.94, 0.965, 0.035);
}

nb::dict plot_strategy_performance(nb::handle total, nb::handle stats, nb::handle strategy_name,
                                   nb::handle plot_title, nb::handle save_path,
                                   nb::handle image_kind, nb::handle benchmark_name,
                                   nb::handle rolling_window, nb::handle benchmark_missing) {
    // The checks run before the lock is taken, so bad arguments fail without waiting for other
    // drawings.
    orvanta::require_dict(stats, "stats");
    check_chart_args(strategy_name, plot_title, image_kind, benchmark_name);
    nb::int_ window = orvanta::to_int(rolling_window, "rolling_window");
    {
        PlotLock lock;
        // rolling_window is passed as the int converted above; the other arguments are passed
        // unchanged.
        global("_plot_strategy_performance_unlocked")(
            "total"_a = total, "stats"_a = stats, "strategy_name"_a = strategy_name,
            "plot_title"_a = plot_title, "save_path"_a = save_path, "image_kind"_a = image_kind,
            "benchmark_name"_a = benchmark_name, "rolling_window"_a = window,
            "benchmark_missing"_a = benchmark_missing);
    }
    nb::dict out;
    // The path is returned even when an empty `total` meant no file was written.
    out["main"] = nb::str(save_path);
    return out;
}

}  // namespace

void register_performance_chart(nb::module_& m) {
    // The docstring states the return value, the lock, the layout choice and the empty-input case
    // that callers rely on.
    m.def("plot_strategy_performance", &plot_strategy_performance, "total"_a.none(),
          "stats"_a.none(), "strategy_name"_a.none() = "strategy",
          "plot_title"_a.none() = nb::none(), "save_path"_a.none() = "./strategy_backtest.png",
          "image_kind"_a.none() = "large", "benchmark_name"_a.none() = "000852",
          "rolling_window"_a.none() = 0, "benchmark_missing"_a.none() = false,
          "Draw the strategy performance chart to ``save_path`` (PNG) and return\n"
          "{\"main\": str(save_path)}.\n\n"
          "Holds _MATPLOTLIB_PLOT_LOCK while drawing. ``image_kind`` \"large\" gives the wide\n"
          "layout, any other string the tall one. An empty ``total`` writes no file.\n"
          "``benchmark_missing`` true: the run had no data for its primary benchmark, so no\n"
          "benchmark line or bar is drawn and a note says so.");
    // This entry point takes no lock itself and is what plot_strategy_performance calls while
    // holding PlotLock.
    m.def("_plot_strategy_performance_unlocked", &plot_strategy_performance_unlocked,
          "total"_a.none(), "stats"_a.none(), "strategy_name"_a.none(), "plot_title"_a.none(),
          "save_path"_a.none(), "image_kind"_a.none(), "benchmark_name"_a.none(),
          "rolling_window"_a.none(), "benchmark_missing"_a.none() = false,
          "Draw the strategy performance chart; the caller holds _MATPLOTLIB_PLOT_LOCK.");
}

}  // namespace vantor
