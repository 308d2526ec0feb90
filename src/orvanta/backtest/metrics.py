"""Performance metrics of a backtest's daily returns, as the tear sheet shows them.

Returns are simple daily ratios against the fixed initial capital and are summed, not
compounded: the net value is ``long = 1 + cumsum(returns)``. Missing (NaN) daily returns are
left out. A metric that is undefined for the data (too few days, a zero denominator, no
benchmark) is NaN; no input of the right type raises.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

TRADING_DAYS_PER_YEAR = 252

METRIC_NAMES = (
    "cagr",
    "annual_volatility",
    "sortino",
    "calmar",
    "max_dd_duration",
    "tracking_error",
    "beta",
    "alpha",
    "var_95",
    "cvar_95",
    "skew",
    "kurtosis",
    "best_day",
    "worst_day",
)

MONTH_COLUMNS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def _returns_series(returns: pd.Series, name: str) -> pd.Series:
    if not isinstance(returns, pd.Series):
        raise TypeError(f"{name} must be a pandas Series of daily returns, got {type(returns)}")
    return returns.astype("float64").replace([np.inf, -np.inf], np.nan).dropna()


def _ratio(numerator: float, denominator: float) -> float:
    if not np.isfinite(denominator) or denominator == 0:
        return np.nan
    return float(numerator / denominator)


def _max_drawdown(long: np.ndarray) -> float:
    return float(np.max(np.maximum.accumulate(long) - long))


def _max_drawdown_duration(long: np.ndarray) -> float:
    """Longest stretch, in trading days, from a peak of ``long`` to the first day back at that
    peak, or to the last day when it never gets back."""
    underwater = long < np.maximum.accumulate(long)
    if not underwater.any():
        return 0.0
    # Start and end (exclusive) of every run of underwater days.
    edges = np.diff(np.concatenate(([0], underwater.astype(np.int8), [0])))
    starts = np.flatnonzero(edges == 1)
    ends = np.flatnonzero(edges == -1)
    # The peak is the day before a run; a recovered run ends on the recovery day.
    recovered = ends < len(long)
    durations = ends - starts + recovered.astype(np.int64)
    return float(durations.max())


def _benchmark_metrics(r: pd.Series, benchmark_returns: pd.Series | None) -> dict[str, float]:
    nan = {"tracking_error": np.nan, "beta": np.nan, "alpha": np.nan}
    if benchmark_returns is None:
        return nan
    b = _returns_series(benchmark_returns, "benchmark_returns")
    pair = pd.concat([r.rename("r"), b.rename("b")], axis=1, join="inner")
    if len(pair) < 2:
        return nan
    rv, bv = pair["r"].to_numpy(), pair["b"].to_numpy()
    # A benchmark that never moves has no beta (its variance may round to a tiny non-zero).
    beta = np.nan if np.ptp(bv) == 0 else _ratio(np.cov(rv, bv, ddof=1)[0, 1], np.var(bv, ddof=1))
    return {
        "tracking_error": float(np.std(rv - bv, ddof=1) * np.sqrt(TRADING_DAYS_PER_YEAR)),
        "beta": beta,
        "alpha": float((rv.mean() - beta * bv.mean()) * TRADING_DAYS_PER_YEAR),
    }


def performance_metrics(
    returns: pd.Series, benchmark_returns: pd.Series | None = None
) -> pd.Series:
    """Tear-sheet metrics of daily returns against fixed initial capital.

    Parameters
    ----------
    returns : pandas.Series
        Daily returns (ratios) of the strategy, indexed by date.
    benchmark_returns : pandas.Series, optional
        Daily returns of the benchmark; the benchmark metrics use the dates both series have.

    Returns
    -------
    pandas.Series
        Float values indexed by ``METRIC_NAMES``; the README's Conventions define each one.

    Raises
    ------
    TypeError
        When ``returns`` or ``benchmark_returns`` is not a pandas Series.

    Examples
    --------
    >>> r = pd.Series([0.01, -0.02, 0.015, 0.0])
    >>> float(performance_metrics(r)["best_day"])
    0.015
    """
    r = _returns_series(returns, "returns")
    out = dict.fromkeys(METRIC_NAMES, np.nan)
    out.update(_benchmark_metrics(r, benchmark_returns))
    n = len(r)
    if n == 0:
        return pd.Series(out, dtype="float64", name="metrics")

    values = r.to_numpy()
    long = 1.0 + np.cumsum(values)
    mean = values.mean()
    sqrt_year = np.sqrt(TRADING_DAYS_PER_YEAR)
    # A net value below zero has no real n-th root (an even exponent would hide the sign).
    if long[-1] >= 0:
        out["cagr"] = float(long[-1] ** (TRADING_DAYS_PER_YEAR / n) - 1.0)
    out["annual_volatility"] = float(r.std(ddof=1) * sqrt_year)
    downside = np.sqrt(np.mean(np.minimum(values, 0.0) ** 2)) * sqrt_year
    out["sortino"] = _ratio(mean * TRADING_DAYS_PER_YEAR, downside)
    out["calmar"] = _ratio(mean * TRADING_DAYS_PER_YEAR, _max_drawdown(long))
    out["max_dd_duration"] = _max_drawdown_duration(long)
    var_95 = float(np.percentile(values, 5))
    out["var_95"] = var_95
    out["cvar_95"] = float(values[values <= var_95].mean())
    out["skew"] = float(r.skew())
    out["kurtosis"] = float(r.kurt())
    out["best_day"] = float(values.max())
    out["worst_day"] = float(values.min())
    return pd.Series(out, dtype="float64", name="metrics")


def monthly_returns(returns: pd.Series) -> pd.DataFrame:
    """Summed daily returns by calendar year (rows) and month (columns), with the year's total.

    Parameters
    ----------
    returns : pandas.Series
        Daily returns indexed by a DatetimeIndex (or labels ``pandas.to_datetime`` reads).

    Returns
    -------
    pandas.DataFrame
        Index ``year`` (int), columns ``Jan`` .. ``Dec`` and ``Total``; a month without any
        return is NaN.

    Examples
    --------
    >>> r = pd.Series([0.01, 0.02], index=pd.to_datetime(["2023-12-29", "2024-01-02"]))
    >>> float(monthly_returns(r).loc[2024, "Jan"])
    0.02
    """
    r = _returns_series(returns, "returns")
    dates = pd.DatetimeIndex(pd.to_datetime(r.index))
    by_month = r.groupby([dates.year.rename("year"), dates.month.rename("month")]).sum()
    table = by_month.unstack("month").reindex(columns=range(1, 13))
    table.columns = pd.Index(MONTH_COLUMNS, name="month")
    table["Total"] = r.groupby(dates.year.rename("year")).sum()
    return table.astype("float64")
