"""Tear-sheet metrics against plain computations of their definitions."""

import math

import numpy as np
import pandas as pd
import pytest

from orvanta.backtest.metrics import METRIC_NAMES, monthly_returns, performance_metrics

YEAR = 252


def reference(r, b=None):
    """Each metric written out from its definition, one day at a time where that is plainer."""
    r = r.dropna()
    v = r.to_numpy()
    n = len(v)
    out = {}
    long = [1.0]
    for x in v:
        long.append(long[-1] + x)
    long = long[1:]
    out["cagr"] = long[-1] ** (YEAR / n) - 1 if long[-1] >= 0 else math.nan
    out["annual_volatility"] = np.std(v, ddof=1) * math.sqrt(YEAR) if n > 1 else math.nan
    downside = math.sqrt(sum(min(x, 0.0) ** 2 for x in v) / n) * math.sqrt(YEAR)
    out["sortino"] = v.mean() * YEAR / downside if downside > 0 else math.nan
    peak, peak_day, underwater, max_dd, longest = -math.inf, 0, False, 0.0, 0
    for day, value in enumerate(long):
        if value >= peak:
            if underwater:
                longest = max(longest, day - peak_day)
            peak, peak_day, underwater = value, day, False
        else:
            underwater = True
            max_dd = max(max_dd, peak - value)
    if underwater:
        longest = max(longest, n - 1 - peak_day)
    out["calmar"] = v.mean() * YEAR / max_dd if max_dd > 0 else math.nan
    out["max_dd_duration"] = float(longest)
    if b is None or n < 2:
        out.update(tracking_error=math.nan, beta=math.nan, alpha=math.nan)
    else:
        both = pd.DataFrame({"r": r, "b": b}).dropna()
        x, y = both.r.to_numpy(), both.b.to_numpy()
        out["tracking_error"] = np.std(x - y, ddof=1) * math.sqrt(YEAR)
        cov = ((x - x.mean()) * (y - y.mean())).sum() / (len(x) - 1)
        var = ((y - y.mean()) ** 2).sum() / (len(y) - 1)
        out["beta"] = cov / var if np.ptp(y) > 0 else math.nan
        out["alpha"] = (x.mean() - out["beta"] * y.mean()) * YEAR
    q = np.percentile(v, 5)
    out["var_95"] = q
    out["cvar_95"] = v[v <= q].mean()
    out["skew"] = r.skew()
    out["kurtosis"] = r.kurt()
    out["best_day"] = v.max()
    out["worst_day"] = v.min()
    return pd.Series(out)[list(METRIC_NAMES)].astype(float)


def dated(values, start="2022-01-03"):
    return pd.Series(values, index=pd.bdate_range(start, periods=len(values)), dtype=float)


def noisy(n, seed, nan_every=17):
    rng = np.random.default_rng(seed)
    r = dated(rng.normal(0.0004, 0.013, n))
    r.iloc[::nan_every] = np.nan
    return r


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_returns_with_nan_match_definitions(seed):
    r = noisy(600, seed)
    b = noisy(600, seed + 100, nan_every=23) * 0.8 + r.fillna(0) * 0.3
    got = performance_metrics(r, b)
    pd.testing.assert_series_equal(got, reference(r, b), check_names=False, rtol=1e-10)
    assert got["max_dd_duration"] > 0


def test_benchmark_metrics_use_shared_dates_only():
    r = noisy(300, 5)
    b = noisy(200, 6).iloc[50:]
    got = performance_metrics(r, b)
    pd.testing.assert_series_equal(got, reference(r, b), check_names=False, rtol=1e-10)


@pytest.mark.parametrize(
    "returns, nan_metrics",
    [
        pytest.param(
            [0.001] * 30,
            {"sortino", "calmar", "beta", "alpha", "skew", "kurtosis"},
            id="constant",
        ),
        pytest.param(
            [0.004],
            {
                "annual_volatility",
                "sortino",
                "calmar",
                "tracking_error",
                "beta",
                "alpha",
                "skew",
                "kurtosis",
            },
            id="one-day",
        ),
        pytest.param([], set(METRIC_NAMES), id="empty"),
        pytest.param([np.nan, np.nan], set(METRIC_NAMES), id="all-missing"),
        pytest.param([-0.6, -0.6], {"cagr", "beta", "alpha", "skew", "kurtosis"}, id="wiped-out"),
    ],
)
def test_undefined_values_are_nan_not_errors(returns, nan_metrics):
    r = dated(returns)
    got = performance_metrics(r, dated([0.002] * len(returns)))
    assert set(got.index[got.isna()]) == nan_metrics
    if len(r.dropna()):
        defined = reference(r, dated([0.002] * len(returns))).drop(list(nan_metrics))
        pd.testing.assert_series_equal(
            got.drop(list(nan_metrics)), defined, check_names=False, rtol=1e-10
        )


@pytest.mark.parametrize(
    "returns, duration",
    [
        pytest.param([0.01, 0.01, 0.01], 0, id="never-down"),
        pytest.param([0.02, -0.01, -0.01, 0.03, 0.01], 3, id="recovers-on-day-3"),
        pytest.param([0.02, -0.01, 0.01, -0.02, -0.01, 0.0], 3, id="longest-open-at-end"),
        pytest.param([0.05, -0.01, 0.0, 0.0, 0.0, 0.0, 0.01, 0.01], 6, id="equal-peak-recovers"),
    ],
)
def test_max_drawdown_duration_counts_peak_to_recovery(returns, duration):
    assert performance_metrics(dated(returns))["max_dd_duration"] == duration


def test_missing_benchmark_gives_nan_benchmark_metrics():
    got = performance_metrics(noisy(50, 3))
    assert got[["tracking_error", "beta", "alpha"]].isna().all()
    assert got.drop(["tracking_error", "beta", "alpha"]).notna().all()


@pytest.mark.parametrize(
    "bad", [[0.01, 0.02], np.array([0.01]), None], ids=["list", "array", "none"]
)
def test_returns_must_be_a_series(bad):
    with pytest.raises(TypeError, match="pandas Series"):
        performance_metrics(bad)


def test_monthly_returns_across_a_year_boundary():
    index = pd.to_datetime(
        ["2023-11-30", "2023-12-01", "2023-12-29", "2024-01-02", "2024-01-31", "2024-03-01"]
    )
    r = pd.Series([0.01, 0.02, -0.005, 0.03, np.nan, -0.01], index=index)
    table = monthly_returns(r)
    assert list(table.index) == [2023, 2024]
    assert list(table.columns) == [
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", "Total"
    ]  # fmt: skip
    expected = {
        (2023, "Nov"): 0.01,
        (2023, "Dec"): 0.015,
        (2023, "Total"): 0.025,
        (2024, "Jan"): 0.03,
        (2024, "Mar"): -0.01,
        (2024, "Total"): 0.02,
    }
    for (year, month), value in expected.items():
        assert table.loc[year, month] == pytest.approx(value)
    # Months without any trading day stay empty rather than reading 0 %.
    assert np.isnan(table.loc[2023, "Jan"]) and np.isnan(table.loc[2024, "Feb"])


def test_monthly_returns_of_a_long_run_sum_to_the_total():
    r = noisy(800, 9)
    table = monthly_returns(r)
    np.testing.assert_allclose(table.drop(columns="Total").sum(axis=1), table["Total"])
    assert table["Total"].sum() == pytest.approx(r.sum())


def test_monthly_returns_of_no_returns_is_an_empty_table():
    table = monthly_returns(pd.Series([], dtype=float, index=pd.DatetimeIndex([])))
    assert table.empty and list(table.columns)[-1] == "Total"
