"""Time of writing the HTML tear sheet against the time of drawing its two charts.

A 2,500-day backtest on the sandbox market (60 stocks, 10 held a day). Both are measured in
this process on the same result, best of three: (a) drawing the main and the weekly chart to
PNG files, as a backtest with charts does; (b) ``BacktestResult.to_html`` of a result that
wrote no chart files, so the report draws both charts itself and adds the metrics, tables
and embedded images. Printed: report time / chart time, target < 1.5. The machine is shared,
so single timings are noisy; CPU time is printed beside wall time.

Run: .venv/bin/python benchmarks/bench_report.py
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from test_tearsheet_report import ENGINE_ARGS  # noqa: E402

from orvanta.backtest import (  # noqa: E402
    Market,
    _vantor,  # noqa: E402
    backtest,
)
from orvanta.sandbox import MarketConfig, generate_market  # noqa: E402
from orvanta.sandbox._package import backtest_datasets, benchmark_returns  # noqa: E402

N_DAYS = 2500


def best_of(fn: Callable[[], object], repeat: int = 3) -> tuple[float, float]:
    """Best wall and best CPU seconds of ``repeat`` calls."""
    wall, cpu = float("inf"), float("inf")
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall = min(wall, time.perf_counter() - w0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu


def main() -> None:
    sandbox = generate_market(
        MarketConfig(seed=11, n_stocks=60, n_days=N_DAYS, start_date="2014-01-02")
    )
    data = dict(backtest_datasets(sandbox))
    matrices = {arg: data[key] for arg, key in ENGINE_ARGS.items()}
    close = matrices["close_price"]
    rng = np.random.default_rng(7)
    picks = rng.random(close.shape).argsort(axis=1) < 10
    weights = pd.DataFrame(np.where(picks, 0.1, np.nan), index=close.index, columns=close.columns)
    market = Market.from_matrices(**matrices, benchmark_dict=benchmark_returns(sandbox))
    result = backtest(weights, market, strategy_name="momentum")
    assert len(result.returns) >= N_DAYS - 5 and not result.plot_paths

    with tempfile.TemporaryDirectory() as tmp:

        def charts() -> None:
            _vantor.plot_strategy_performance(
                result.table, dict(result.stats), "momentum", save_path=f"{tmp}/main.png"
            )
            _vantor.plot_weekly_net_value(result.table, "momentum", save_path=f"{tmp}/weekly.png")

        def report() -> None:
            result.to_html(f"{tmp}/report.html")

        report()  # first use: imports and font lookup, not part of either figure
        chart_wall, chart_cpu = best_of(charts)
        report_wall, report_cpu = best_of(report)
        size = os.path.getsize(f"{tmp}/report.html")

    print(f"{len(result.returns)} trading days, report {size / 1e6:.1f} MB")
    print(f"two charts:  wall {chart_wall:6.2f} s  cpu {chart_cpu:6.2f} s")
    print(f"HTML report: wall {report_wall:6.2f} s  cpu {report_cpu:6.2f} s")
    print(
        f"report / charts: wall {report_wall / chart_wall:.2f}x, "
        f"cpu {report_cpu / chart_cpu:.2f}x (target < 1.5x)"
    )


if __name__ == "__main__":
    main()
