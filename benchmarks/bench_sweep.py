"""Speed and memory of sweep() against a plain loop of backtest() over the same strategies.

2,500 days x 5,000 stocks (the universe of bench_daily_return.py, about 500 holdings a day)
and 32 strategies, each produced by a generator as it is needed. Every figure is a ratio
against a baseline measured in the same run:

(a) sequential loop of backtest() / threaded sweep on 2 threads           target >= 1.7
    beside it, the same ratio for the bare daily-return kernel (GIL-free C++): the most
    two threads can gain on the machine at that moment
(b) per-strategy time inside a one-thread sweep / one bare daily-return computation
    (calc_strategy_vwap_daily_return on the market's matrices), same 8 strategies; the
    ratio against the whole engine run (run_strategy_backtest_core) is printed beside it
                                                                           target <= 1.2
(c) sequential loop / sweep on a LocalCluster of 2 worker processes, the market reaching
    the workers included (the cluster's start is not): each worker opens the store
    itself; the time with the Market object sent to both workers is printed beside it
                                                                           target >= 1.3
(d) extra peak memory of a 32-strategy threaded sweep fed by a generator, above the market
    already loaded, / the size of one strategy's weights                   target <= 6

The machine is shared: the 1-minute load average is printed beside the figures.
Needs about 4 GB of memory. Run: .venv/bin/python benchmarks/bench_sweep.py
"""

from __future__ import annotations

import gc
import itertools
import os
import sys
import tempfile
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_daily_return import (  # noqa: E402
    N_DAYS,
    N_STOCKS,
    extra_peak_bytes,
    frames,
    make_market,
    make_weights,
)

from orvanta.backtest import Market, _vantor, backtest, sweep  # noqa: E402
from orvanta.backtest._market import MARKET_DATASETS  # noqa: E402
from orvanta.backtest._prepare import BinaryPreparedDataStore  # noqa: E402

N_STRATEGIES = 32
ENGINE_ORDER = ("can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor",
                "close_price", "prev_close", "buy_price", "sell_price")  # fmt: skip
BASES = 4  # distinct weight patterns; each strategy is a fresh, shifted copy of one


def load() -> str:
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def make_strategies(bases: list[np.ndarray], index: pd.Index, columns: pd.Index):
    def produce() -> Iterator[tuple[str, pd.DataFrame]]:
        for i in range(N_STRATEGIES):
            values = np.roll(bases[i % BASES], shift=i // BASES * 37, axis=1)
            yield f"s{i:02d}", pd.DataFrame(values, index=index, columns=columns, copy=False)

    return produce


def timed(fn) -> tuple[float, object]:
    gc.collect()
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main() -> None:
    matrices = frames(make_market(1), fortran=False)
    benchmark = pd.Series(
        np.random.default_rng(3).normal(0.0002, 0.011, N_DAYS), index=matrices["close_price"].index
    )
    market = Market.from_matrices(**matrices, benchmark_dict={"000852": benchmark})
    bases = [make_weights(10 + k) for k in range(BASES)]
    strategies = make_strategies(bases, matrices["close_price"].index, market.codes)
    weights_bytes = bases[0].nbytes
    print(f"{N_DAYS} days x {N_STOCKS} stocks, {N_STRATEGIES} strategies; {load()}")

    def sequential():
        return {name: backtest(w, market, strategy_name=name) for name, w in strategies()}

    seq_time, seq = timed(sequential)
    thr_time, threaded = timed(lambda: sweep(strategies(), market, workers=2, progress=False))
    same_returns(threaded, seq)
    print(f"(a) sequential {seq_time:.2f} s / 2 threads {thr_time:.2f} s = "
          f"{seq_time / thr_time:.2f}x  (target >= 1.7; {load()})")  # fmt: skip
    print(f"    what the machine allows now: the GIL-free daily-return kernel alone runs "
          f"{kernel_thread_gain(strategies, market):.2f}x faster on 2 threads")  # fmt: skip

    per_strategy, bare, core = sweep_and_bare_times(strategies, market)
    print(f"(b) per strategy in a one-thread sweep {per_strategy * 1e3:.0f} ms / bare daily "
          f"return {bare * 1e3:.0f} ms = {per_strategy / bare:.2f}  (target <= 1.2; "
          f"{load()})")  # fmt: skip
    print(f"    against the whole engine run of one strategy ({core * 1e3:.0f} ms, statistics "
          f"and tables included): {per_strategy / core:.2f}")  # fmt: skip

    with tempfile.TemporaryDirectory() as tmp:
        store = write_store(tmp, matrices, benchmark)
        del matrices
        cluster = cluster_times(strategies, market, store, seq)
    if cluster is not None:
        store_time, scattered_time = cluster
        print(f"(c) sequential {seq_time:.2f} s / LocalCluster of 2 processes {store_time:.2f} s"
              f" = {seq_time / store_time:.2f}x, each worker opening the store itself (target"
              f" >= 1.3; {load()})")  # fmt: skip
        print(f"    with the Market sent to both workers instead: {scattered_time:.2f} s = "
              f"{seq_time / scattered_time:.2f}x")  # fmt: skip

    del seq, threaded
    extra = extra_peak_bytes(lambda: sweep(strategies(), market, workers=2, progress=False))
    print(f"(d) extra peak memory of the sweep {extra / 2**20:.0f} MiB / one strategy's weights "
          f"{weights_bytes / 2**20:.0f} MiB = {extra / weights_bytes:.1f}  (target <= 6; the "
          f"market holds {weights_bytes * 6.25 / 2**20:.0f} MiB)")  # fmt: skip


def kernel_thread_gain(strategies, market) -> float:
    """Time of 4 bare daily-return computations one after the other / two at a time."""
    engine = market.matrices()
    args = [engine[name] for name in ENGINE_ORDER]
    given = [w.set_axis(market.dates, axis=0) for _n, w in itertools.islice(strategies(), 4)]

    def run(weights):
        _vantor.calc_strategy_vwap_daily_return(weights, *args)

    one, _ = timed(lambda: [run(w) for w in given])
    with ThreadPoolExecutor(2) as pool:
        two, _ = timed(lambda: list(pool.map(run, given)))
    return one / two


def same_returns(result, seq) -> None:
    for name, single in seq.items():
        pd.testing.assert_series_equal(result.results[name].returns, single.returns)


def sweep_and_bare_times(strategies, market) -> tuple[float, float, float]:
    """Per-strategy times of a one-thread sweep, of the bare daily return and of the whole
    engine run (statistics and tables included), on the same strategies."""
    given = list(itertools.islice(strategies(), 8))
    seconds, _ = timed(lambda: sweep(given, market, workers=1, progress=False))
    engine = market.matrices()
    args = [engine[name] for name in ENGINE_ORDER]
    benchmarks = market.benchmark_dict
    bare = core = 0.0
    for _name, weights in given:
        weights = weights.set_axis(market.dates, axis=0)  # labelled as the market is
        bare += timed(lambda w=weights: _vantor.calc_strategy_vwap_daily_return(w, *args))[0]
        core += timed(
            lambda w=weights: _vantor.run_strategy_backtest_core(
                w, *args, benchmark_dict=benchmarks, plot_image_kind=None
            )
        )[0]
    return seconds / len(given), bare / len(given), core / len(given)


def write_store(directory: str, matrices: dict[str, pd.DataFrame], benchmark: pd.Series) -> str:
    data = {MARKET_DATASETS[name]: frame for name, frame in matrices.items()}
    data["benchmark_dict"] = {"000852": benchmark}
    BinaryPreparedDataStore(directory).write_payload({"version": 1, "meta": {}, "data": data})
    return directory


def cluster_times(strategies, market, store, seq) -> tuple[float, float] | None:
    try:
        import distributed
    except ImportError:
        print("(c) skipped: Dask is not installed (pip install 'orvanta[dask]')")
        return None
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        client.wait_for_workers(2)
        store_time, result = timed(
            lambda: sweep(strategies(), store, client=client, progress=False)
        )
        same_returns(result, seq)
        scattered_time, result = timed(
            lambda: sweep(strategies(), market, client=client, progress=False)
        )
        same_returns(result, seq)
    return store_time, scattered_time


if __name__ == "__main__":
    main()
