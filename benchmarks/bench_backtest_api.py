"""Cost of the public ``backtest`` facade over the engine it runs.

2,500 days x 5,000 stocks (about 500 holdings a day, suspensions, price limits, splits and
dividends; the universe of bench_daily_return.py) with three benchmarks. ``backtest`` runs
on a ``Market`` built from the very frames ``run_strategy_backtest_core`` takes, with the
same clean weights (YYYYMMDD text dates, six-digit codes); the two are first checked to give
identical returns and statistics. Printed:

(a) backtest time / run_strategy_backtest_core time              target <= 1.3
(b) the same with weights already indexed by a DatetimeIndex
(c) Market.from_matrices on those frames (relabelling only, no copy of the values)

Needs about 2 GB of memory. Run: .venv/bin/python benchmarks/bench_backtest_api.py
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from bench_daily_return import N_DAYS, best_time, frames, make_market, make_weights  # noqa: E402
from reference_backtest import MARKET_ARGS  # noqa: E402

from orvanta.backtest import Market, backtest  # noqa: E402
from orvanta.backtest._vantor import run_strategy_backtest_core  # noqa: E402


def main() -> None:
    arrays = make_market(1)
    market = frames(arrays, fortran=False)
    del arrays
    weights = frames({"w": make_weights(2)}, fortran=False)["w"]
    rng = np.random.default_rng(3)
    benchmarks = {
        name: pd.Series(rng.normal(mu, 0.012, N_DAYS), index=weights.index)
        for name, mu in (("000852", 0.0003), ("000300", 0.0002), ("000905", 0.0001))
    }

    start = time.perf_counter()
    facade_market = Market.from_matrices(**market, benchmark_dict=benchmarks)
    t_market = time.perf_counter() - start
    shared = all(
        np.shares_memory(facade_market.matrices()[a].to_numpy(), market[a].to_numpy())
        for a in MARKET_ARGS
    )

    def engine():
        return run_strategy_backtest_core(
            weights, *(market[a] for a in MARKET_ARGS), benchmark_dict=benchmarks
        )

    def facade():
        return backtest(weights, facade_market)

    dated = weights.set_axis(pd.to_datetime(weights.index, format="%Y%m%d"), axis=0)

    def facade_dated():
        return backtest(dated, facade_market)

    core, result = engine(), facade()
    assert np.array_equal(core.daily_return.to_numpy(), result.returns.to_numpy())
    assert core.stats == result.stats
    print(f"identical returns and statistics on {len(result.returns)} days")

    t_engine = best_time(engine, repeat=3)
    t_facade = best_time(facade, repeat=3)
    t_dated = best_time(facade_dated, repeat=3)
    print(
        f"(a) backtest {t_facade * 1e3:8.1f} ms / run_strategy_backtest_core "
        f"{t_engine * 1e3:8.1f} ms = {t_facade / t_engine:5.2f}x  (target <= 1.3)"
    )
    print(
        f"(b) with DatetimeIndex weights {t_dated * 1e3:8.1f} ms = {t_dated / t_engine:5.2f}x "
        "the engine"
    )
    print(
        f"(c) Market.from_matrices {t_market * 1e3:8.1f} ms = {t_market / t_engine:5.2f}x the "
        f"engine; values shared with the input frames: {shared}"
    )


if __name__ == "__main__":
    main()
