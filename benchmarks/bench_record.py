"""Cost of recording positions, trades and blocked trades in the daily VWAP walk.

The universe of bench_daily_return.py (2,500 days x 5,000 stocks, about 500 holdings a day,
with suspensions, limits, splits and dividends). Every figure is a ratio against a baseline
measured in the same run, as the best of interleaved repeats, in wall time and in CPU time
of the calling thread (the walk runs there; CPU time is steadier on a shared machine):

(a) _calc_strategy_vwap_daily_record / calc_strategy_vwap_daily_return    target <= 2
(b) backtest(record=True) / backtest(record=False) on a Market          target <= 2
(c) calc_strategy_vwap_daily_return / nine numpy sums over its inputs: the floor that
    bench_daily_return.py prints too, so the plain walk can be compared across builds

(a) and (c) in row-major and in column-major order. Needs about 2.5 GB of memory.
Run: .venv/bin/python benchmarks/bench_record.py
"""

from __future__ import annotations

import gc
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_daily_return import (  # noqa: E402
    HOLDINGS,
    MARKET_ARGS,
    N_DAYS,
    N_STOCKS,
    frames,
    make_market,
    make_weights,
)

from orvanta.backtest import Market, _vantor, backtest  # noqa: E402


def interleaved(calls: dict, rounds: int = 5) -> dict[str, tuple[float, float]]:
    """Best (wall, thread CPU) seconds of each call, taking turns so load hits all alike."""
    best = {name: (float("inf"), float("inf")) for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            gc.collect()
            wall, cpu = time.perf_counter(), time.thread_time()
            call()
            cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
            best[name] = (min(best[name][0], wall), min(best[name][1], cpu))
    return best


def ratio_line(label: str, t: dict, top: str, bottom: str, target: str) -> str:
    (w1, c1), (w0, c0) = t[top], t[bottom]
    return (
        f"{label} {top} / {bottom}: wall {w1 * 1e3:7.1f} / {w0 * 1e3:7.1f} ms = {w1 / w0:4.2f},"
        f" cpu {c1 * 1e3:7.1f} / {c0 * 1e3:7.1f} ms = {c1 / c0:4.2f}  ({target})"
    )


def walk(order: str, signal: pd.DataFrame, market: dict[str, pd.DataFrame]) -> None:
    def plain():
        return _vantor.calc_strategy_vwap_daily_return(signal, **market)

    def record():
        return _vantor._calc_strategy_vwap_daily_record(signal, **market)

    returns, rec = record()
    pd.testing.assert_series_equal(returns, plain(), check_exact=True)
    print(
        f"[{order}] {len(rec['trades']):,} trades, {len(rec['blocked']):,} blocked,"
        f" positions {rec['positions'].shape}; identical returns: yes"
    )
    del returns, rec
    inputs = [signal.to_numpy()] + [market[a].to_numpy() for a in MARKET_ARGS]

    def sums():
        for x in inputs:
            np.sum(x)

    t = interleaved({"record": record, "plain": plain, "sums": sums})
    print(ratio_line(f"[{order}] (a)", t, "record", "plain", "target <= 2"))
    print(ratio_line(f"[{order}] (c)", t, "plain", "sums", "compare across builds"))


def public(signal: pd.DataFrame, market: dict[str, pd.DataFrame]) -> None:
    mkt = Market.from_matrices(**market)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the synthetic weights sum to exactly 1

        def off():
            return backtest(signal, mkt, benchmark=None)

        def on():
            return backtest(signal, mkt, benchmark=None, record=True)

        pd.testing.assert_series_equal(on().returns, off().returns, check_exact=True)
        t = interleaved({"record=True": on, "record=False": off}, rounds=4)
    print(ratio_line("[backtest] (b)", t, "record=True", "record=False", "target <= 2"))


def main() -> None:
    print(
        f"{N_DAYS} days x {N_STOCKS} stocks, about {HOLDINGS} holdings a day;"
        f" load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus"
    )
    weights, market_arrays = make_weights(1), make_market(2)
    for order, fortran in (("row-major", False), ("column-major", True)):
        signal = frames({"w": weights}, fortran=fortran)["w"]
        market = frames(market_arrays, fortran=fortran)
        walk(order, signal, market)
        if not fortran:
            public(signal, market)
        del signal, market
        gc.collect()


if __name__ == "__main__":
    main()
