"""Cost of recording positions, trades and blocked trades in the daily VWAP walk.

The universe of bench_daily_return.py (2,500 days x 5,000 stocks, about 500 holdings a day,
with suspensions, limits, splits and dividends). Every figure is a ratio against a baseline
measured in the same run:

(a) _calc_strategy_vwap_daily_record / calc_strategy_vwap_daily_return    target <= 2
(b) calc_strategy_vwap_daily_return / nine numpy sums over its inputs (the floor also printed
    by bench_daily_return.py, so the plain walk can be compared across builds)
(c) the same two in column-major order

Needs about 2 GB of memory. Run: .venv/bin/python benchmarks/bench_record.py
"""

from __future__ import annotations

import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_daily_return import (  # noqa: E402
    HOLDINGS,
    MARKET_ARGS,
    N_DAYS,
    N_STOCKS,
    best_time,
    frames,
    make_market,
    make_weights,
)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from orvanta.backtest import _vantor  # noqa: E402


def interleaved(calls: dict, rounds: int = 5) -> dict[str, float]:
    """Best time of each call, taking turns so that load from other processes hits all."""
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(rounds):
        for name, call in calls.items():
            best[name] = min(best[name], best_time(call, repeat=1))
    return best


def measure(order: str, signal: pd.DataFrame, market: dict[str, pd.DataFrame]) -> None:
    def plain():
        return _vantor.calc_strategy_vwap_daily_return(signal, **market)

    def record():
        return _vantor._calc_strategy_vwap_daily_record(signal, **market)

    returns, rec = record()
    pd.testing.assert_series_equal(returns, plain(), check_exact=True)
    inputs = [signal.to_numpy()] + [market[a].to_numpy() for a in MARKET_ARGS]
    print(
        f"[{order}] {len(rec['trades']):,} trades, {len(rec['blocked']):,} blocked,"
        f" positions {rec['positions'].shape}; identical returns: yes"
    )
    del returns, rec
    gc.collect()

    floor = sum(best_time(lambda x=x: np.sum(x), repeat=3) for x in inputs)
    t = interleaved({"plain": plain, "record": record})
    print(
        f"[{order}] (a) record {t['record'] * 1e3:8.1f} ms / plain {t['plain'] * 1e3:8.1f} ms"
        f" = {t['record'] / t['plain']:5.2f}  (target <= 2)"
    )
    print(
        f"[{order}] (b) plain {t['plain'] * 1e3:8.1f} ms / nine numpy sums {floor * 1e3:8.1f} ms"
        f" = {t['plain'] / floor:5.2f}  (load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus)"
    )


def main() -> None:
    print(f"{N_DAYS} days x {N_STOCKS} stocks, about {HOLDINGS} holdings a day")
    weights, market_arrays = make_weights(1), make_market(2)
    for order, fortran in (("row-major", False), ("column-major", True)):
        signal = frames({"w": weights}, fortran=fortran)["w"]
        market = frames(market_arrays, fortran=fortran)
        measure(order, signal, market)
        del signal, market
        gc.collect()


if __name__ == "__main__":
    main()
