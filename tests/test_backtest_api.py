"""The public backtest API: Market, backtest and BacktestResult on a synthetic market."""

import datetime as dt
import warnings

import numpy as np
import pandas as pd
import pytest

import orvanta
from orvanta.backtest import BacktestResult, Market, backtest
from orvanta.backtest._market import MARKET_DATASETS
from orvanta.backtest._prepare import BinaryPreparedDataStore
from orvanta.backtest._vantor import run_strategy_backtest_core
from orvanta.sandbox import MarketConfig, generate_market
from orvanta.sandbox._package import backtest_datasets, benchmark_returns

CONFIG = MarketConfig(seed=5, n_stocks=24, n_days=90, start_date="2024-01-02")


@pytest.fixture(scope="module")
def datasets():
    market = generate_market(CONFIG)
    data = dict(backtest_datasets(market))
    data["benchmark_dict"] = benchmark_returns(market)
    return data


@pytest.fixture(scope="module")
def clean(datasets):
    """The eight matrices labelled as a store labels them: YYYYMMDD text, six-digit codes."""
    return {arg: datasets[key] for arg, key in MARKET_DATASETS.items()}


@pytest.fixture(scope="module")
def market(clean, datasets):
    return Market.from_matrices(**clean, benchmark_dict=datasets["benchmark_dict"])


@pytest.fixture(scope="module")
def weights(clean):
    """Daily weights on 10 stocks over most of the period, a few cells NaN."""
    close = clean["close_price"]
    rng = np.random.default_rng(3)
    values = rng.uniform(0.02, 0.09, (70, 10))
    values[rng.random(values.shape) < 0.15] = np.nan
    return pd.DataFrame(values, index=close.index[5:75], columns=close.columns[:10])


def same_run(got, expected):
    np.testing.assert_array_equal(got.returns.to_numpy(), expected.returns.to_numpy())
    pd.testing.assert_index_equal(got.returns.index, expected.returns.index)
    assert got.stats.keys() == expected.stats.keys()
    for key, value in expected.stats.items():
        assert got.stats[key] == value or (np.isnan(value) and np.isnan(got.stats[key])), key


def exchange(code, short):
    if code.startswith("6"):
        return code + (".SH" if short else ".XSHG")
    if code[0] in "489":
        return code + ".BJ"
    return code + (".SZ" if short else ".XSHE")


def relabel(frame, dates=None, codes=None):
    out = frame.copy()
    if dates is not None:
        out.index = [dates(d) for d in frame.index]
    if codes is not None:
        out.columns = [codes(c) for c in frame.columns]
    return out


def ymd(label):
    return dt.datetime.strptime(label, "%Y%m%d")


LABEL_FORMS = {
    "suffix-long": dict(codes=lambda c: exchange(c, short=False)),
    "suffix-short": dict(codes=lambda c: exchange(c, short=True)),
    "suffix-bj-lower": dict(codes=lambda c: c + ".bj"),
    "int-codes": dict(codes=int),
    "text-codes-no-zeros": dict(codes=lambda c: str(int(c))),
    "int-dates": dict(dates=int),
    "iso-dates": dict(dates=lambda d: f"{d[:4]}-{d[4:6]}-{d[6:]}"),
    "date-objects": dict(dates=lambda d: ymd(d).date()),
    "timestamps-at-close": dict(dates=lambda d: pd.Timestamp(ymd(d)) + pd.Timedelta(hours=15)),
    "everything-at-once": dict(dates=int, codes=lambda c: exchange(c, short=True)),
}


@pytest.mark.parametrize("form", LABEL_FORMS.values(), ids=LABEL_FORMS.keys())
def test_weights_in_any_label_form_give_the_clean_result(market, weights, form):
    expected = backtest(weights, market)
    assert len(expected.returns) > 50
    same_run(backtest(relabel(weights, **form), market), expected)


def test_weights_with_a_datetime_index_give_the_clean_result(market, weights):
    moved = weights.set_axis(pd.to_datetime(weights.index, format="%Y%m%d"), axis=0)
    same_run(backtest(moved, market), backtest(weights, market))


@pytest.mark.parametrize(
    "matrix, form",
    [
        ("cant_sell_stock", dict(dates=int)),
        ("can_buy_stock", dict(dates=lambda d: pd.Timestamp(ymd(d)))),
        ("split_factor", dict(codes=lambda c: exchange(c, short=False))),
        ("prev_close", dict(dates=lambda d: f"{d[:4]}-{d[4:6]}-{d[6:]}", codes=int)),
        ("close_price", dict(dates=int, codes=lambda c: exchange(c, short=True))),
    ],
    ids=["int-dates", "datetime-dates", "suffixed-codes", "iso-dates-int-codes", "close"],
)
def test_market_matrix_with_other_label_types_lines_up(clean, weights, matrix, form):
    # The engine itself, not the facade: one market matrix labelled unlike the weights.
    expected = run_strategy_backtest_core(weights, **clean)
    mixed = dict(clean, **{matrix: relabel(clean[matrix], **form)})
    got = run_strategy_backtest_core(weights, **mixed)
    np.testing.assert_array_equal(got.daily_return.to_numpy(), expected.daily_return.to_numpy())
    assert got.stats == pytest.approx(expected.stats, nan_ok=True)


@pytest.mark.parametrize(
    "form",
    [dict(dates=lambda d: pd.Timestamp(ymd(d))), dict(dates=int)],
    ids=["datetime-weights", "int-weights"],
)
def test_benchmarks_labelled_unlike_the_weights_join_them(clean, datasets, weights, form):
    benchmarks = datasets["benchmark_dict"]  # YYYYMMDD text dates
    expected = run_strategy_backtest_core(weights, **clean, benchmark_dict=benchmarks)
    got = run_strategy_backtest_core(relabel(weights, **form), **clean, benchmark_dict=benchmarks)
    np.testing.assert_array_equal(got.daily_return.to_numpy(), expected.daily_return.to_numpy())
    assert got.stats == expected.stats
    pd.testing.assert_frame_equal(got.benchmark_summary, expected.benchmark_summary)


@pytest.mark.parametrize("matrix", ["cant_sell_stock", "prev_close", "dividend_factor"])
def test_market_matrix_sharing_no_date_or_stock_is_named(clean, weights, matrix):
    later = relabel(clean[matrix], dates=lambda d: str(int(d[:4]) + 8) + d[4:])
    with pytest.raises(ValueError, match=f"{matrix} shares no date"):
        run_strategy_backtest_core(weights, **dict(clean, **{matrix: later}))
    other = relabel(clean[matrix], codes=lambda c: f"9{c[1:]}")
    other = other.loc[:, ~other.columns.isin(weights.columns)]
    with pytest.raises(ValueError, match=f"{matrix} shares no stock code"):
        run_strategy_backtest_core(weights, **dict(clean, **{matrix: other}))


def test_on_clean_inputs_backtest_equals_the_engine(clean, datasets, market, weights, tmp_path):
    core = run_strategy_backtest_core(
        weights, **clean, benchmark_dict=datasets["benchmark_dict"], benchmark_names="000300",
        fee=0.0003, rule_fee=0.001, total_money=5e7, rolling_window=3,
    )  # fmt: skip
    got = backtest(
        weights, market, benchmark="000300", fee=0.0003, rule_fee=0.001, total_money=5e7,
        rolling_window=3, plot_save_path=tmp_path / "run.png",
    )  # fmt: skip
    np.testing.assert_array_equal(got.returns.to_numpy(), core.daily_return.to_numpy())
    assert list(got.returns.index.strftime("%Y%m%d")) == list(core.daily_return.index)
    assert got.stats == core.stats
    pd.testing.assert_frame_equal(got.benchmark_summary, core.benchmark_summary)
    np.testing.assert_allclose(got.net_value, 1 + np.cumsum(core.daily_return.to_numpy()))
    assert got.options["fee"] == 0.0003 and got.benchmark == "000300"
    assert set(got.plot_paths) == {"main", "weekly_net_value"}
    assert (tmp_path / "run_weekly_net_value.png").stat().st_size > 10_000
    bench = datasets["benchmark_dict"]["000300"]
    np.testing.assert_allclose(
        got.benchmark_returns.to_numpy(), bench.reindex(core.daily_return.index).to_numpy()
    )


def test_lot_size_is_passed_to_the_engine(clean, market, weights):
    from orvanta.backtest._vantor import calc_strategy_vwap_daily_return

    got = backtest(weights, market, benchmark=None, lot_size=1000)
    direct = calc_strategy_vwap_daily_return(weights, **clean, lot_size=1000)
    np.testing.assert_array_equal(got.returns.to_numpy(), direct.to_numpy()[: len(got.returns)])
    assert not np.array_equal(
        got.returns.to_numpy(), backtest(weights, market, benchmark=None).returns.to_numpy()
    )


def test_sparse_rebalance_rows_hold_until_the_next_row(market, weights):
    # Rows on every 10th trading day; a NaN cell means "sell it from that row on".
    sparse = weights.iloc[::10].copy()
    sparse.iloc[2, :3] = np.nan
    days = weights.index[: 10 * (len(sparse) - 1) + 1]
    # Row k of the sparse weights, repeated on its 10 trading days, NaN cells included.
    repeated = np.repeat(sparse.to_numpy(), 10, axis=0)[: len(days)]
    by_hand = pd.DataFrame(repeated, index=days, columns=sparse.columns)
    same_run(backtest(sparse, market), backtest(by_hand, market))
    assert len(backtest(sparse, market).returns) == len(by_hand) - 1


def test_rows_on_non_trading_days_apply_from_the_next_trading_day(market, weights):
    # Weights decided on a Sunday take effect like the Monday's row.
    monday = pd.Timestamp(ymd(weights.index[10]))
    while monday.day_of_week != 0:
        monday += pd.Timedelta(days=1)
    frame = weights.set_axis(pd.to_datetime(weights.index, format="%Y%m%d"), axis=0)
    moved = frame.rename(index={monday: monday - pd.Timedelta(days=1)})
    same_run(backtest(moved, market), backtest(frame, market))


def codes_not_in(market, count):
    known = set(market.codes)
    return [c for c in (f"{k:06d}" for k in range(999999, 0, -1)) if c not in known][:count]


def test_unknown_codes_warn_once_with_count_and_examples(market, weights):
    extra = weights.assign(**{c: 0.01 for c in codes_not_in(market, 7)})
    with pytest.warns(UserWarning, match=r"7 of the 17 stock codes .* 999999, 999998") as seen:
        got = backtest(extra, market)
    assert len(seen) == 1 and "..." in str(seen[0].message)
    same_run(got, backtest(weights, market))


def test_leveraged_rows_warn(market, weights):
    leveraged = weights * 3
    with pytest.warns(UserWarning, match="gross exposure exceeds 1"):
        backtest(leveraged, market)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        backtest(weights, market)


@pytest.mark.parametrize(
    "change, match",
    [
        (lambda w, m: w.set_axis(codes_not_in(m, w.shape[1]), axis=1), "none of the 10 stock"),
        (lambda w, m: w.set_axis(pd.date_range("2031-01-01", periods=len(w)), axis=0),
         r"no date of the weights \(2031-01-01\.\.2031-03-11\) is a trading day"),
        (lambda w, m: w * 100, "look like percent.*divide them by 100"),
        (lambda w, m: w.set_axis([c + ".XSHE" for c in w.columns[:-1]] + [w.columns[0]], axis=1),
         "repeat the stock codes"),
        (lambda w, m: w.set_axis(list(w.index[:-1]) + [w.index[0]], axis=0), "repeat the dates"),
        (lambda w, m: w.set_axis(["not a date"] * len(w), axis=0), "not a date"),
        (lambda w, m: w.iloc[:0], "no rows"),
        (lambda w, m: w.astype(object).where(w.isna(), "x"), "must be numbers"),
    ],
    ids=["no-code", "no-date", "percent", "dup-code", "dup-date", "bad-date", "empty", "text"],
)  # fmt: skip
def test_unusable_weights_raise_value_error(market, weights, change, match):
    with pytest.raises(ValueError, match=match):
        backtest(change(weights, market), market)


def test_wrong_types_and_unknown_benchmark(market, weights, clean):
    with pytest.raises(TypeError, match="market must be Market, not dict"):
        backtest(weights, clean)
    with pytest.raises(TypeError, match="weights must be DataFrame, not ndarray"):
        backtest(weights.to_numpy(), market)
    with pytest.raises(ValueError, match=r"benchmark 399001 is not in the market \(it has: 000852"):
        backtest(weights, market, benchmark="399001")
    bare = Market.from_matrices(**clean)
    with pytest.warns(UserWarning, match="no benchmark series"):
        flat = backtest(weights, bare)
    same_run(flat, backtest(weights, market, benchmark=None))
    assert (flat.benchmark_returns == 0).all()


def test_result_repr_and_html(market, weights):
    result = backtest(weights, market, strategy_name="quality")
    text = repr(result)
    assert text.startswith("BacktestResult('quality', 2024-01-")
    assert "annual return" in text and "vs 000852" in text and len(text) < 200
    page = result._repr_html_()
    assert page.count("<tr>") == 13 and "Sharpe ratio" in page and "000300" in page
    empty = backtest(weights.iloc[:1], market)
    assert empty.returns.empty and isinstance(empty.returns.index, pd.DatetimeIndex)
    assert repr(empty) == "BacktestResult('strategy': no trading day)"
    assert isinstance(empty, BacktestResult) and np.isnan(empty.stats["annual_return"])


def test_total_return_matches_the_engine_arithmetic(clean, market):
    close, prev = clean["close_price"], clean["prev_close"]
    split = clean["split_factor"].fillna(1.0)
    dividend = clean["dividend_factor"].fillna(0.0)
    expected = (close * split + dividend) / prev - 1
    expected = expected.where(prev.gt(0) & close.notna())
    got = market.total_return
    assert isinstance(got.index, pd.DatetimeIndex) and list(got.columns) == list(close.columns)
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12, equal_nan=True)
    assert (clean["split_factor"].notna().to_numpy().sum()) > 0  # the fixture has splits

    # One share held a day earns what the engine credits it: buy on day 1, hold on day 2.
    code = got.columns[got.iloc[1:].notna().all()][0]
    day = 20
    one = pd.DataFrame({code: np.nan}, index=close.index)
    one.iloc[day - 2 : day + 1, 0] = 1e-6
    ones = {k: v for k, v in clean.items()}
    ones["can_buy_stock"] = pd.DataFrame(True, index=close.index, columns=close.columns)
    ones["cant_sell_stock"] = ~ones["can_buy_stock"]
    from orvanta.backtest._vantor import calc_strategy_vwap_daily_return

    cash = calc_strategy_vwap_daily_return(one, **ones, total_money=1e8, lot_size=1, fee=0.0)
    shares = np.floor(1e8 * 1e-6 / prev[code].iloc[day])
    held = cash.loc[close.index[day]] * 1e8
    assert held == pytest.approx(shares * got[code].iloc[day] * prev[code].iloc[day], rel=1e-9)


def test_adjusted_close_compounds_total_return(market):
    adjusted = market.adjusted_close
    close = market.matrices()["close_price"]
    first = close.apply(pd.Series.first_valid_index)
    for code in adjusted.columns[:8]:
        start = first[code]
        assert adjusted.loc[start, code] == close.loc[start, code]
        growth = (1 + market.total_return.loc[start:, code].iloc[1:].fillna(0)).cumprod()
        np.testing.assert_allclose(
            adjusted.loc[start:, code].iloc[1:], close.loc[start, code] * growth, rtol=1e-12
        )


def test_market_labels_universe_and_repr(clean, datasets):
    moved = {k: relabel(v, dates=int, codes=lambda c: exchange(c, True)) for k, v in clean.items()}
    mask = datasets["component_rq_index_components_new_000852.XSHG"]
    market = Market.from_matrices(
        **moved, benchmark_dict={"000852.XSHG": datasets["benchmark_dict"]["000852"]},
        components={"rq_index_components_new_000852.XSHG": mask},
        industry=datasets["industry_matrix"],
    )  # fmt: skip
    assert isinstance(market.dates, pd.DatetimeIndex)
    assert list(market.codes) == list(clean["close_price"].columns)
    assert list(market.benchmark_dict) == ["000852"]
    members = market.universe("000852.XSHG")
    assert members.dtypes.eq(bool).all()
    assert members.to_numpy().sum() == (mask == 1.0).to_numpy().sum() > 0
    assert market.universe("000852").equals(members)
    with pytest.raises(KeyError, match=r"no member mask of index 000300 .*has: 000852"):
        market.universe("000300")
    assert repr(market).startswith("Market(90 days 2024-01-02..")
    assert market.industry.shape == datasets["industry_matrix"].shape
    with pytest.raises(TypeError, match="close_price must be DataFrame, not dict"):
        Market.from_matrices(**dict(clean, close_price={}))


def test_store_to_market_to_backtest(tmp_path, datasets, clean, weights):
    BinaryPreparedDataStore(tmp_path).write_payload({"version": 1, "meta": {}, "data": datasets})
    dates = clean["close_price"].index
    market = Market.from_store(
        tmp_path, start=int(dates[3]), end=f"{dates[80][:4]}-{dates[80][4:6]}-{dates[80][6:]}"
    )
    assert market.dates[0] == ymd(dates[3]) and market.dates[-1] == ymd(dates[80])
    # Views of the store's file mapping, not arrays read into memory.
    values = market.matrices()["close_price"].to_numpy()
    while isinstance(values, np.ndarray) and values.base is not None:
        values = values.base
    assert not isinstance(values, np.ndarray)
    assert set(market.universes) >= {"000300", "000852"} and market.industry is not None
    got = backtest(weights, market)
    window = slice(dates[3], dates[80])
    core = run_strategy_backtest_core(
        weights, **{k: v.loc[window] for k, v in clean.items()},
        benchmark_dict={k: v.loc[window] for k, v in datasets["benchmark_dict"].items()},
    )  # fmt: skip
    np.testing.assert_array_equal(got.returns.to_numpy(), core.daily_return.to_numpy())
    assert got.stats == core.stats


def test_missing_store_is_a_store_error(tmp_path):
    with pytest.raises(orvanta.QuantError, match="no prepared-data store"):
        Market.from_store(tmp_path / "nowhere")


def test_exported_from_the_package():
    assert orvanta.Market is Market and orvanta.BacktestResult is BacktestResult
    assert orvanta.backtest.backtest is backtest
