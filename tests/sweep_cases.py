"""A small prepared-data store and a dozen strategies on it, for the sweep tests."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pandas as pd

from orvanta.backtest import backtest
from orvanta.backtest._prepare import BinaryPreparedDataStore
from orvanta.sandbox import MarketConfig, generate_market
from orvanta.sandbox._package import backtest_datasets, benchmark_returns

CONFIG = MarketConfig(seed=5, n_stocks=40, n_days=90, start_date="2023-02-01")


def write_store(directory: Path, close_scale: float = 1.0) -> Path:
    """The sandbox market as a store; ``close_scale`` moves every close (another market)."""
    synthetic = generate_market(CONFIG)
    data = dict(backtest_datasets(synthetic))
    data["close_price"] = data["close_price"] * close_scale
    data["benchmark_dict"] = benchmark_returns(synthetic)
    BinaryPreparedDataStore(directory).write_payload({"version": 1, "meta": {}, "data": data})
    return directory


def random_weights(dates: pd.Index, codes: pd.Index, seed: int, holdings: int, rebalance: int):
    """Equal weights on ``holdings`` random stocks, drawn afresh every ``rebalance`` days."""
    rng = np.random.default_rng(seed)
    values = np.full((len(dates), len(codes)), np.nan)
    for start in range(0, len(dates), rebalance):
        picks = rng.choice(len(codes), size=holdings, replace=False)
        values[start : start + rebalance, picks] = 1.0 / holdings
    return pd.DataFrame(values, index=dates, columns=codes)


def strategies(market, count: int = 12) -> dict[str, pd.DataFrame]:
    """``count`` strategies with different holdings, rebalancing and seeds."""
    dates, codes = market.dates, market.codes
    out = {}
    for i in range(count):
        holdings, rebalance = 3 + (i % 4) * 4, 1 + (i % 3) * 4
        out[f"s{i:02d}_top{holdings}_r{rebalance}"] = random_weights(
            dates, codes, seed=100 + i, holdings=holdings, rebalance=rebalance
        )
    return out


def expected(weights: dict[str, pd.DataFrame], market, **options):
    """Each strategy backtested on its own."""
    return {name: backtest(w, market, strategy_name=name, **options) for name, w in weights.items()}


def _same(a: float, b: float) -> bool:
    return (math.isnan(a) and math.isnan(b)) or a == b


def assert_matches(result, want) -> None:
    """``result`` (a SweepResult) holds exactly the individual results ``want``, in order."""
    assert list(result.results) == list(want)
    assert list(result.stats.index) == list(want)
    assert list(result.returns.columns) == list(want)
    for name, single in want.items():
        got = result.results[name]
        pd.testing.assert_series_equal(got.returns, single.returns, check_exact=True)
        row = result.stats.loc[name]
        for key, value in single.stats.items():
            assert _same(float(row[key]), float(value)), (name, key, row[key], value)
        summary = single.benchmark_summary
        primary = summary[summary["benchmark_name"] == single.benchmark].iloc[0]
        for key in ("excess_annual_return", "excess_sharpe", "excess_max_dd"):
            assert _same(float(row[key]), float(primary[key])), (name, key)
        column = result.returns[name].dropna()
        pd.testing.assert_series_equal(
            column, single.returns, check_exact=True, check_names=False, check_freq=False
        )
