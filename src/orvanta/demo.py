"""The main job: a whole research loop against the local sandbox data service.

1. start the sandbox (a synthetic A-share market) and ``orvanta.init`` the SDK client on it;
2. show the traffic quota;
3. download the benchmark data package into a store (with its progress bar);
4. build the same period's backtest data with ``GroupPreparedDataBuilder`` and write it into
   a second store, then check that both stores agree;
5. load the stores as ``Market`` objects;
6. a factor report with ``orvanta.research`` on the strategy's score (below): IC per
   holding period, quintile returns and their chart;
7. form the target weights of the strategy;
8. ``backtest`` them against the benchmark, print the statistics and the benchmark summary,
   and write both charts;
9. ``sweep`` a few variants of the strategy and print their ranking;
10. write the tear sheet of the backtest and the sweep's report as HTML files, and print
    the tear sheet's path last.

The strategy, "momentum top N": every ``rebalance`` trading days, among the members of the
benchmark index (the "000852" component mask) that trade that day, rank the stocks by their
total return (split- and dividend-adjusted) over the last ``lookback`` days and hold the
``top`` best with equal weights (1/top each, fully invested) until the next rebalance.
"""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

import numpy as np
import pandas as pd

import orvanta
from orvanta import research
from orvanta._backtest_files import run_backtest
from orvanta._report import format_benchmark_summary, format_ranking, format_stats
from orvanta.backtest import BacktestResult, Market, SweepResult, sweep
from orvanta.backtest._prepare import BinaryPreparedDataStore, GroupPreparedDataBuilder
from orvanta.sandbox import MarketConfig, SandboxServer
from orvanta.singleton import set_instance

BENCHMARK = "000852"


@dataclass
class DemoResult:
    out_dir: Path
    weights: pd.DataFrame
    result: BacktestResult
    stores: dict[str, Path] = field(default_factory=dict)
    agreement: dict[str, bool] = field(default_factory=dict)
    seconds: float = 0.0
    factor_report: research.FactorReport | None = None
    sweep: SweepResult | None = None
    reports: dict[str, Path] = field(default_factory=dict)


def momentum_weights(
    total_return: pd.DataFrame,
    members: pd.DataFrame,
    *,
    lookback: int = 20,
    top: int = 10,
    rebalance: int = 5,
) -> pd.DataFrame:
    """Target weights of the momentum top-N strategy described in the module docstring.

    One row per rebalance day, as ``backtest`` takes them: each row holds until the next.
    """
    score = total_return.rolling(lookback, min_periods=lookback).sum()
    eligible = score.where(members & total_return.notna())
    rows = range(lookback, len(total_return.index), rebalance)
    picks = pd.DataFrame(np.nan, index=total_return.index[rows], columns=total_return.columns)
    for date in picks.index:
        best = eligible.loc[date].dropna().nlargest(top).index
        picks.loc[date, best] = 1.0 / top
    return picks


def momentum_score(total_return: pd.DataFrame, lookback: int) -> pd.DataFrame:
    """The strategy's factor: total return summed over the last ``lookback`` days."""
    return total_return.rolling(lookback, min_periods=lookback).sum()


def _variants(
    market: Market, members: pd.DataFrame, lookback: int, top: int, rebalance: int
) -> dict[str, pd.DataFrame]:
    """The momentum strategy with fewer and more holdings, rebalanced as often and half as
    often: the small sweep of the demo."""
    out = {}
    for n in dict.fromkeys((max(1, top // 2), top, top * 2)):
        for every in (rebalance, rebalance * 2):
            out[f"momentum_top{n}_every{every}"] = momentum_weights(
                market.total_return, members, lookback=lookback, top=n, rebalance=every
            )
    return out


def _compare(first: dict[str, pd.DataFrame], second: dict[str, pd.DataFrame]) -> dict[str, bool]:
    """Per matrix: equal values (NaN equal to NaN) on the dates and codes both hold."""
    same = {}
    for key, a in first.items():
        b = second[key]
        rows = a.index.intersection(b.index)
        cols = a.columns.intersection(b.columns)
        x = a.loc[rows, cols].to_numpy(dtype=float)
        y = b.loc[rows, cols].to_numpy(dtype=float)
        same[key] = bool(len(rows) and len(cols)) and np.allclose(x, y, equal_nan=True)
    return same


def run_demo(
    out_dir: str | Path = "orvanta_demo",
    config: MarketConfig | None = None,
    *,
    top: int = 10,
    lookback: int = 20,
    rebalance: int = 5,
    out: TextIO = sys.stdout,
) -> DemoResult:
    """Run the main job; every step is reported on ``out``; files go under ``out_dir``."""
    started = time.perf_counter()
    config = config or MarketConfig()
    out_dir = Path(out_dir).expanduser().resolve()
    data_root = out_dir / "backtest_data"
    package_store = data_root / "benchmark_package"
    built_store = data_root / "local_build"
    chart_dir = out_dir / "charts"

    def say(text: str) -> None:
        print(text, file=out, flush=True)

    say(
        f"[1/10] starting the sandbox data service: {config.n_stocks} stocks, "
        f"{config.n_days} trading days from {config.start_date}, seed {config.seed}"
    )
    with SandboxServer(config) as sandbox:
        client = orvanta.init(sandbox.url, sandbox.access_key, sandbox.secret_key)
        try:
            say(f"      serving on {sandbox.url}; SDK client initialised")
            quota = client.get_quota()
            mib = {k: v / 2**20 for k, v in quota.items() if isinstance(v, int)}
            say(
                f"[2/10] quota ({quota.get('license_type', '?')} plan): "
                f"{mib.get('available_bytes', 0):.1f} MiB available = daily "
                f"{mib.get('daily_quota_bytes', 0):.1f} MiB - used "
                f"{mib.get('daily_used_bytes', 0):.1f} MiB + extension packs "
                f"{mib.get('extra_quota_bytes', 0):.1f} MiB"
            )
            say(f"[3/10] downloading the benchmark data package into {package_store}")
            client.download_benchmark_package(package_store)

            first, last = (str(d).replace("-", "") for d in sandbox.market.dates[[0, -1]])
            say(f"[4/10] building backtest data {first}..{last} with GroupPreparedDataBuilder")
            payload = GroupPreparedDataBuilder(first, last).build()
            BinaryPreparedDataStore(built_store).write_payload(payload)
            say(f"      written to {built_store}")
            used = client.get_quota().get("daily_used_bytes", 0)
            say(f"      traffic so far: {used / 2**20:.2f} MiB")
        finally:
            client.close()
            set_instance(None)

    say("[5/10] loading the stores as markets")
    market = Market.from_store(built_store)
    packaged = Market.from_store(package_store)
    agreement = _compare(market.matrices(), packaged.matrices())
    differ = [key for key, same in agreement.items() if not same]
    note = f" (differ: {', '.join(differ)})" if differ else ""
    say(
        f"      package and local build agree on {len(agreement) - len(differ)} of "
        f"{len(agreement)} backtest matrices{note}"
    )
    members = market.universe(BENCHMARK)

    say(f"[6/10] factor report: {lookback}-day momentum over the {BENCHMARK} members")
    chart_dir.mkdir(parents=True, exist_ok=True)
    factor = research.factor_report(
        momentum_score(market.total_return, lookback),
        market,
        universe=members,
        save_path=chart_dir / "factor_report.png",
    )
    say(repr(factor))

    weights = momentum_weights(
        market.total_return, members, lookback=lookback, top=top, rebalance=rebalance
    )
    weights_file = out_dir / "weights.csv"
    weights.dropna(how="all", axis=1).to_csv(weights_file, date_format="%Y%m%d")
    say(
        f"[7/10] weights: momentum top {top}, rebalanced every {rebalance} days; saved to "
        f"{weights_file}"
    )

    say(f"[8/10] backtesting against benchmark {BENCHMARK}")
    strategy = f"momentum_top{top}_{BENCHMARK}"
    result = run_backtest(
        weights, market, chart_dir, benchmark=BENCHMARK, strategy_name=strategy, record=True
    )
    say("")
    say(format_stats(result.stats))
    say("")
    say(format_benchmark_summary(result.benchmark_summary))
    say("")
    say("      charts written:")
    for path in result.plot_paths.values():
        say(f"      {path}")

    variants = _variants(market, members, lookback, top, rebalance)
    say(f"[9/10] a small sweep: {len(variants)} variants (holdings x rebalance interval)")
    swept = sweep(variants, market, benchmark=BENCHMARK, workers=2, progress=False)
    say(format_ranking(swept.best(len(swept.results))))

    reports = {
        "backtest": Path(result.to_html(out_dir / "report.html")),
        "sweep": Path(swept.to_html(out_dir / "sweep_report.html")),
    }
    say("[10/10] reports written (self-contained HTML, open in any browser):")
    say(f"      sweep ranking: {reports['sweep']}")
    seconds = time.perf_counter() - started
    say(f"done in {seconds:.1f} s. Try it on your own weights:")
    script = Path(sys.executable).with_name("orvanta")
    command = str(script) if script.exists() else "orvanta"
    mine = out_dir / "mine"
    say(
        f"  {command} backtest --weights {weights_file} --store {built_store} --out {mine} "
        f"--report {mine / 'report.html'}"
    )
    say(f"report: {reports['backtest']}")
    return DemoResult(
        out_dir=out_dir,
        weights=weights,
        result=result,
        stores={"package": package_store, "built": built_store},
        agreement=agreement,
        seconds=seconds,
        factor_report=factor,
        sweep=swept,
        reports=reports,
    )
