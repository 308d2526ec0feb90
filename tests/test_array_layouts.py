"""Every entry point that reads frame columns or rows gives the same result whatever the
memory layout of the frames: one row-major block (whose columns are strided views), one
column-major block, a sliced view of a wider block (steps in both directions) and a block
walked backwards (negative strides). The baseline is the same data with every column in its
own contiguous run.
"""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest

from orvanta.backtest import _core, _prepare, _vantor

LAYOUTS = ["row_major", "column_major", "sliced", "reversed"]

# The market matrices in the order _build_market_arrays takes them after its two labels.
MARKET_ORDER = (
    "can_buy_stock",
    "cant_sell_stock",
    "split_factor",
    "dividend_factor",
    "close_price",
    "prev_close",
    "buy_price",
    "sell_price",
)


def relayout(frame: pd.DataFrame, layout: str) -> pd.DataFrame:
    """`frame`'s values, index and columns held in the memory layout named `layout`."""
    values = frame.to_numpy()
    if layout == "columns":
        return (
            pd.DataFrame({k: frame.iloc[:, k].to_numpy(copy=True) for k in range(frame.shape[1])})
            .set_axis(frame.columns, axis=1)
            .set_axis(frame.index, axis=0)
        )
    if layout == "row_major":
        block = np.ascontiguousarray(values)
    elif layout == "column_major":
        block = np.asfortranarray(values)
    elif layout == "sliced":
        rows, cols = values.shape
        # The cells in between hold values that would show if they were ever read.
        wide = np.full((2 * rows, 3 * cols), True if values.dtype == bool else 1e6, values.dtype)
        wide[::2, ::3] = values
        block = wide[::2, ::3]
    else:
        block = values[::-1, ::-1].copy()[::-1, ::-1]
    out = pd.DataFrame(block, index=frame.index, columns=frame.columns, copy=False)
    # The fixture is only worth something if pandas kept the layout it was given.
    assert np.shares_memory(out.to_numpy(), block)
    return out


def make_market(n_days=40, n_stocks=7):
    rng = np.random.default_rng(5)
    dates = pd.bdate_range("2021-03-01", periods=n_days).strftime("%Y%m%d")
    stocks = [f"{600000 + k:06d}" for k in range(n_stocks)]
    shape = (n_days, n_stocks)

    def frame(values):
        return pd.DataFrame(values, index=dates, columns=stocks)

    close = 10 * np.exp(np.cumsum(rng.normal(0.0, 0.02, shape), axis=0))
    prev = np.vstack([np.full((1, n_stocks), 10.0), close[:-1]])
    prev[rng.random(shape) < 0.03] = np.nan
    market = {
        "can_buy_stock": frame(rng.random(shape) > 0.15),
        "cant_sell_stock": frame(rng.random(shape) < 0.15),
        "split_factor": frame(np.where(rng.random(shape) < 0.03, 2.0, np.nan)),
        "dividend_factor": frame(np.where(rng.random(shape) < 0.03, 0.2, np.nan)),
        "close_price": frame(close),
        "prev_close": frame(prev),
        "buy_price": frame(close * rng.uniform(0.98, 1.02, shape)),
        "sell_price": frame(close * rng.uniform(0.98, 1.02, shape)),
    }
    weights = np.where(rng.random(shape) < 0.6, rng.uniform(0.02, 0.2, shape), np.nan)
    weights[7] = np.nan
    benchmark = pd.DataFrame(
        {"a": rng.normal(0.0, 0.01, n_days), "b": rng.normal(0.0, 0.01, n_days)}, index=dates
    )
    return frame(weights), market, benchmark


SIGNAL, MARKET, BENCHMARK = make_market()


def joined_table():
    daily = _vantor.calc_strategy_vwap_daily_return(SIGNAL, **MARKET, total_money=1e6)
    bench = BENCHMARK["a"].reindex(daily.index)
    return pd.DataFrame(
        {"daily_return": daily, "index_daily_return": bench, "close": bench.cumsum() + 1.0}
    )


TABLE = _vantor._build_total_backtesting_frame(joined_table())


def _daily_return(lay):
    market = {name: lay(frame) for name, frame in MARKET.items()}
    return _vantor.calc_strategy_vwap_daily_return(lay(SIGNAL), **market, total_money=1e6)


def _market_arrays(lay):
    # Every other day and stock, so the views taken are themselves steps over the input.
    dates, stocks = SIGNAL.index[1::2], SIGNAL.columns[::2]
    return _core._build_market_arrays(dates, stocks, *(lay(MARKET[k]) for k in MARKET_ORDER))


def _backtest_core(lay):
    bench = lay(BENCHMARK)
    result = _vantor.run_strategy_backtest_core(
        lay(SIGNAL),
        *(lay(MARKET[k]) for k in MARKET_ORDER),
        benchmark_dict={"000852": bench["a"], "000300": bench["b"]},
        rolling_window=2,
        total_money=1e6,
        plot_image_kind=None,
    )
    return {
        "daily_return": result.daily_return,
        "cumulative_return": result.cumulative_return,
        "stats": result.stats,
        "benchmark_summary": result.benchmark_summary,
    }


def _yearly(lay):
    daily = TABLE[["daily_return", "extra_daily_return"]].set_axis(
        pd.to_datetime(TABLE.index), axis=0
    )
    return _vantor._calc_yearly_performance_metrics(lay(daily))


def _wide_factor_answer(lay):
    values = pd.DataFrame(
        {"Close": MARKET["close_price"].stack(), "Open": MARKET["buy_price"].stack()}
    )
    labels = values.index.to_frame(index=False, name=["DataDate", "ukey"])
    answer = lay(values.reset_index(drop=True)).assign(
        DataDate=labels["DataDate"], ukey=labels["ukey"]
    )
    builder = _prepare.GroupPreparedDataBuilder("20210101", "20211231")
    return builder._ov_factors_to_matrices(answer, ["Close", "Open"])


ENTRY_POINTS = {
    "calc_strategy_vwap_daily_return": _daily_return,
    "_build_market_arrays": _market_arrays,
    "_smooth_strategy_weights": lambda lay: _vantor._smooth_strategy_weights(lay(SIGNAL), 3),
    "_build_total_backtesting_frame": lambda lay: _vantor._build_total_backtesting_frame(
        lay(joined_table())
    ),
    "calc_strategy_stats": lambda lay: _vantor.calc_strategy_stats(lay(TABLE), lay(SIGNAL)),
    "run_strategy_backtest_core": _backtest_core,
    "_calc_yearly_performance_metrics": _yearly,
    "_build_weekly_net_value_frame": lambda lay: _vantor._build_weekly_net_value_frame(lay(TABLE)),
    "_period_return_drawdown_calmar": lambda lay: _vantor._period_return_drawdown_calmar(
        lay(TABLE)["daily_return"]
    ),
    "_ov_factors_to_matrices(wide)": _wide_factor_answer,
}


def assert_same(got, want, where="result"):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-12, obj=where)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_exact=False, rtol=1e-12, obj=where)
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape, where
        np.testing.assert_allclose(got, want, rtol=1e-12, err_msg=where)
    elif isinstance(want, dict):
        assert list(got) == list(want), where
        for key in want:
            assert_same(got[key], want[key], f"{where}[{key!r}]")
    elif isinstance(want, tuple):
        assert len(got) == len(want), where
        for k, (g, w) in enumerate(zip(got, want, strict=True)):
            assert_same(g, w, f"{where}[{k}]")
    else:
        assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want, rel=1e-12), (
            where,
            got,
            want,
        )


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("entry", list(ENTRY_POINTS), ids=list(ENTRY_POINTS))
def test_layout_does_not_change_the_result(entry, layout):
    run = ENTRY_POINTS[entry]
    want = run(lambda frame: relayout(frame, "columns"))
    got = run(lambda frame: relayout(frame, layout))
    assert_same(got, want, entry)


def test_statistics_of_a_table_from_one_block_match_plain_numpy():
    # The plain figures, computed without the module, for the row-major case that once read
    # other columns' values as the strategy's.
    table = relayout(TABLE, "row_major")
    stats = _vantor.calc_strategy_stats(table, None)
    years = len(TABLE) / 252
    assert stats["annual_return"] == pytest.approx((TABLE["long"].iloc[-1] - 1) / years * 100)
    assert stats["max_dd"] == pytest.approx(-TABLE["max_drowdown"].min())
    assert stats["win_rate"] == pytest.approx((TABLE["daily_return"] > 0).mean())
    frame = _vantor._build_total_backtesting_frame(relayout(joined_table(), "row_major"))
    nav = frame["daily_return"].cumsum() + 1
    np.testing.assert_allclose(frame["long"], nav / nav.iloc[0], rtol=1e-12)
