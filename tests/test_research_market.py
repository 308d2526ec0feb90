"""Factor research against a Market: forward returns as the backtest earns them, no
look-ahead, and factor_report with its chart."""

import struct
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from orvanta import research
from orvanta.backtest import Market, backtest

DAYS = pd.bdate_range("2024-03-01", periods=12)


def one_stock_market():
    """One stock over 12 days, a 2-for-1 split on day 4 and a 0.3 dividend on day 7; it can
    be bought on day 1 only and never sold, so the position bought then is simply held."""
    close = np.array([10.0, 10.4, 10.1, 10.6, 5.5, 5.6, 5.4, 5.2, 5.5, 5.7, 5.6, 5.9])
    prev = np.r_[9.8, close[:-1]]
    split = np.full(12, np.nan)
    split[4] = 2.0
    dividend = np.full(12, np.nan)
    dividend[7] = 0.3
    can_buy = np.zeros(12, bool)
    can_buy[1] = True

    def frame(values):
        return pd.DataFrame({"600000": values}, index=DAYS.strftime("%Y%m%d"))

    return Market.from_matrices(
        can_buy_stock=frame(can_buy),
        cant_sell_stock=frame(~can_buy),
        split_factor=frame(split),
        dividend_factor=frame(dividend),
        close_price=frame(close),
        prev_close=frame(prev),
        buy_price=frame(prev),  # bought at the previous close: day 1 earns its whole return
        sell_price=frame(close),
    )


def test_forward_returns_equal_what_the_backtest_earns_holding_the_stock():
    market = one_stock_market()
    prev = market.matrices()["prev_close"]["600000"]
    shares = 1000
    total_money = shares * prev.iloc[1]  # weight 1 buys exactly 1000 shares on day 1
    weights = pd.DataFrame({"600000": 1.0}, index=DAYS)
    result = backtest(
        weights, market, benchmark=None, total_money=total_money, fee=0, rule_fee=0, lot_size=1
    )
    earned = result.returns * total_money
    assert earned.index[0] == DAYS[1] and len(earned) == len(DAYS) - 1
    # The rate the held position earns each day, on its value at the previous close.
    rate = earned / (shares * prev.loc[earned.index])
    fwd = research.forward_returns(market, periods=(1, 3, 5))
    one = fwd[1]["600000"]
    # One day: what the backtest earns on day T+1 is the forward return dated T times the
    # position's value at the close of T, split day and dividend day included.
    close = market.matrices()["close_price"]["600000"]
    np.testing.assert_allclose(
        earned.to_numpy(), (one.iloc[:-1] * shares * close.iloc[:-1]).to_numpy(), rtol=1e-12
    )
    for period, table in fwd.items():
        got = table["600000"]
        assert got.iloc[-period:].isna().all() and got.iloc[:-period].notna().all()
        for t in range(len(DAYS) - period):
            compounded = np.prod(1 + rate.iloc[t : t + period].to_numpy()) - 1
            assert got.iloc[t] == pytest.approx(compounded, rel=1e-12), (period, t)
    assert fwd[1].index.equals(market.total_return.index)


def test_forward_returns_are_nan_where_a_return_is_missing():
    rng = np.random.default_rng(4)
    total = pd.DataFrame(rng.normal(0, 0.02, (8, 2)), index=DAYS[:8], columns=["1", "2"])
    total.iloc[4, 0] = np.nan

    class Returns:
        total_return = total

    fwd = research.forward_returns(Returns, 3)[3]
    assert fwd.iloc[[1, 2, 3], 0].isna().all() and fwd.iloc[[0, 4], 0].notna().all()
    expected = (1 + total.iloc[1:4, 1]).prod() - 1
    assert fwd.iloc[0, 1] == pytest.approx(expected, rel=1e-14)
    with pytest.raises(ValueError, match="repeat"):
        research.forward_returns(Returns, (1, 1))


def random_market(seed, n_days=160, n_stocks=60):
    """Independent daily returns: no factor built from past returns can predict them."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2023-01-02", periods=n_days)
    codes = [f"{600000 + k:06d}" for k in range(n_stocks)]
    returns = rng.normal(0, 0.02, (n_days, n_stocks))
    close = 10 * np.cumprod(1 + returns, axis=0)
    prev = np.vstack([np.full(n_stocks, 10.0), close[:-1]])

    def frame(values):
        return pd.DataFrame(values, index=dates, columns=codes)

    flags = np.ones((n_days, n_stocks), bool)
    members = rng.random((n_days, n_stocks)) < 0.6
    return Market.from_matrices(
        can_buy_stock=frame(flags),
        cant_sell_stock=frame(~flags),
        split_factor=frame(np.full_like(close, np.nan)),
        dividend_factor=frame(np.full_like(close, np.nan)),
        close_price=frame(close),
        prev_close=frame(prev),
        buy_price=frame(prev),
        sell_price=frame(close),
        components={"000852": frame(members)},
    )


@pytest.fixture(scope="module")
def market():
    return random_market(21)


def test_a_factor_of_tomorrows_return_is_credited_and_of_todays_is_not(market):
    total = market.total_return
    tomorrow = total.shift(-1)  # peeks one day ahead: known only at the next close
    today = total  # known at the close of the date it is dated
    ic_tomorrow = research.ic(tomorrow, research.forward_returns(market, 1)[1])
    assert ic_tomorrow.dropna().min() == pytest.approx(1.0)
    report = research.factor_report(today, market, periods=(1, 5))
    summary = report.ic_summary.loc[1]
    assert abs(summary["mean"]) < 0.05 and abs(summary["t_stat"]) < 3, summary
    perfect = research.factor_report(tomorrow, market, periods=1).ic_summary.loc[1]
    assert perfect["mean"] == pytest.approx(1.0) and perfect["icir"] > 1e6


def report_factor(market, kind):
    rng = np.random.default_rng(22)
    f = market.total_return.rolling(5).sum() + rng.normal(0, 0.01, market.total_return.shape)
    if kind == "ties_and_gaps":
        f = (f * 30).round()  # a handful of levels: ties and repeated quantile edges
        f.iloc[30:33, 4:] = np.nan  # dates with only a few stocks
        f.iloc[40] = np.nan
        f.iloc[60:70, :20] = np.nan
    if kind == "off_the_market_grid":
        f = f.iloc[5:150, ::-2]  # fewer dates and stocks, in another order
    return f


@pytest.mark.parametrize("kind", ["continuous", "ties_and_gaps", "off_the_market_grid"])
def test_factor_report_holds_each_measure(market, kind):
    f = report_factor(market, kind)
    # The researcher's own label forms: int dates and suffixed codes.
    f.index = f.index.strftime("%Y%m%d").astype(int)
    f.columns = [f"{c}.SH" for c in f.columns]
    universe = market.universe("000852")
    report = research.factor_report(f, market, periods=(5, 1), quantiles=4, universe="000852")
    fwd = research.forward_returns(market, (1, 5))
    close = {"check_exact": False, "rtol": 1e-12, "atol": 1e-14}
    for p in (1, 5):
        pd.testing.assert_series_equal(
            report.ic[p], research.ic(f, fwd[p], universe=universe), check_names=False, **close
        )
        table = research.quantile_returns(f, fwd[p], 4, universe=universe)
        pd.testing.assert_frame_equal(report.quantile_returns[p], table, **close)
        pd.testing.assert_series_equal(report.quantile_mean[p], table.mean(), check_names=False)
        pd.testing.assert_series_equal(report.spread[p], table[4] - table[1], check_names=False)
    pd.testing.assert_frame_equal(report.ic_summary, research.ic_summary(report.ic))
    pd.testing.assert_series_equal(
        report.rank_autocorrelation, research.rank_autocorrelation(f, universe=universe), **close
    )
    assert report.ic.index.equals(f.index)
    assert "FactorReport(" in repr(report) and "<table" in report._repr_html_()
    assert report.chart_path is None


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_factor_report_draws_one_png(market, tmp_path):
    import matplotlib.image

    f = -market.total_return.rolling(20).sum()
    path = tmp_path / "report.png"
    report = research.factor_report(f, market, universe="000852", save_path=path)
    assert report.chart_path == str(path) and str(path) in repr(report)
    width, height = png_size(path)
    assert width >= 1400 and height >= 1200
    pixels = matplotlib.image.imread(path)
    colours = np.unique(pixels[::5, ::5, :3].reshape(-1, 3), axis=0)
    assert len(colours) > 100
    assert list(tmp_path.iterdir()) == [path]
