"""Speed of factor research on 2,500 days x 5,000 stocks. Every figure is a ratio against a
baseline measured in the same run, in CPU time of this process (the machine is shared), one
run each (the pandas baselines take tens of seconds):

(a) pandas ``f.rank(axis=1).corrwith(r.rank(axis=1), axis=1)`` time / ``research.ic`` time,
    after checking both give the same series                                  target >= 10
(b) a pandas stack + groupby/qcut computation of the quantile table time /
    ``research.quantile_returns`` time, after checking both give the same table target >= 10
(c) ``research.factor_report`` (periods 1/5/10, 5 quantiles, no chart) time / one
    ``backtest`` of the same market and size                                  target < 3

The report's cost is mostly four cross-section sorts per date (the factor once, then each
period's forward returns once for their ranks) and the forward returns themselves; the
backtest walks each date once without sorting.

Factor and returns are missing on the same cells (suspensions, listings): pandas ranks each
matrix over its own cells before pairing them, which gives the Spearman IC of the common
stocks only when both miss the same cells.

Needs about 4 GB of memory. Run: .venv/bin/python benchmarks/bench_research.py
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_daily_return import N_DAYS, N_STOCKS, frames, make_market, make_weights  # noqa: E402

from orvanta import research  # noqa: E402

QUANTILES = 5


def timed(fn):
    """The call's value and its CPU time: the machine is shared, and CPU time of this
    single-threaded process is what other processes' load disturbs least."""
    start = time.process_time()
    value = fn()
    return value, time.process_time() - start


def factor_and_returns(seed: int) -> tuple[pd.DataFrame, pd.DataFrame]:
    rng = np.random.default_rng(seed)
    shape = (N_DAYS, N_STOCKS)
    missing = rng.random(shape) < 0.05
    signal = rng.normal(size=shape)
    returns = 0.02 * rng.normal(size=shape) + 0.001 * signal
    signal[missing] = np.nan
    returns[missing] = np.nan
    dates = pd.bdate_range("2015-01-05", periods=N_DAYS)
    codes = [f"{k:06d}" for k in range(N_STOCKS)]
    return (
        pd.DataFrame(signal, index=dates, columns=codes),
        pd.DataFrame(returns, index=dates, columns=codes),
    )


def pandas_quantile_table(f: pd.DataFrame, r: pd.DataFrame, quantiles: int) -> pd.DataFrame:
    long = pd.DataFrame({"f": f.stack(), "r": r.stack()}).dropna()
    dates = long.index.get_level_values(0)

    def bins(values: pd.Series) -> pd.Series:
        try:
            return pd.qcut(values, quantiles, labels=False) + 1
        except ValueError:
            return pd.qcut(values.rank(method="first"), quantiles, labels=False) + 1

    quantile = long.groupby(dates)["f"].transform(bins)
    table = long["r"].groupby([dates, quantile]).mean().unstack()
    return table.reindex(index=f.index, columns=range(1, quantiles + 1))


def rank_ic_ratio(f: pd.DataFrame, r: pd.DataFrame) -> float:
    ours, t_ours = timed(lambda: research.ic(f, r))
    theirs, t_theirs = timed(lambda: f.rank(axis=1).corrwith(r.rank(axis=1), axis=1))
    np.testing.assert_allclose(ours.to_numpy(), theirs.to_numpy(), rtol=1e-9, atol=1e-12)
    ratio = t_theirs / t_ours
    print(f"(a) rank IC: pandas {t_theirs:.2f} s, research.ic {t_ours:.3f} s -> {ratio:.1f}x")
    return ratio


def quantile_ratio(f: pd.DataFrame, r: pd.DataFrame) -> float:
    ours, t_ours = timed(lambda: research.quantile_returns(f, r, QUANTILES))
    theirs, t_theirs = timed(lambda: pandas_quantile_table(f, r, QUANTILES))
    np.testing.assert_allclose(ours.to_numpy(), theirs.to_numpy(), rtol=1e-9, atol=1e-15)
    ratio = t_theirs / t_ours
    print(
        f"(b) quantile returns: pandas groupby/qcut {t_theirs:.2f} s, "
        f"research.quantile_returns {t_ours:.3f} s -> {ratio:.1f}x"
    )
    return ratio


def report_ratio() -> float:
    from orvanta.backtest import Market, backtest

    matrices = frames(make_market(7), fortran=False)
    dates = matrices["close_price"].index
    benchmark = pd.Series(np.random.default_rng(8).normal(0, 0.01, N_DAYS), index=dates)
    market = Market.from_matrices(**matrices, benchmark_dict={"000852": benchmark})
    weights = pd.DataFrame(make_weights(9), index=dates, columns=matrices["close_price"].columns)
    factor = -matrices["close_price"].pct_change(20, fill_method=None)
    _, t_backtest = timed(lambda: backtest(weights, market))
    report, t_report = timed(lambda: research.factor_report(factor, market))
    ratio = t_report / t_backtest
    print(
        f"(c) factor_report {t_report:.2f} s (its forward returns included) / backtest "
        f"{t_backtest:.2f} s -> {ratio:.2f}x"
    )
    assert report.ic.notna().any().all()
    return ratio


def main() -> None:
    print(f"{N_DAYS} days x {N_STOCKS} stocks; one run each; timings on a shared machine")
    f, r = factor_and_returns(1)
    results = [rank_ic_ratio(f, r) >= 10, quantile_ratio(f, r) >= 10]
    del f, r
    results.append(report_ratio() < 3)
    targets = ("(a) >= 10", "(b) >= 10", "(c) < 3")
    print(
        "targets met:",
        ", ".join(f"{t}: {'yes' if ok else 'NO'}" for t, ok in zip(targets, results, strict=True)),
    )


if __name__ == "__main__":
    main()
