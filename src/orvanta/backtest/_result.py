"""``BacktestResult``: what one backtest gives back, as plain pandas objects."""

from __future__ import annotations

import html
import os
from dataclasses import dataclass, field
from typing import Any

import pandas as pd

from orvanta._report import format_benchmark_summary, format_value, stat_rows

__all__ = ["BacktestResult"]


@dataclass(repr=False)
class BacktestResult:
    """The outcome of :func:`orvanta.backtest.backtest`.

    Attributes
    ----------
    returns : pandas.Series
        Daily strategy returns (ratios) indexed by a DatetimeIndex: each day's profit in
        currency divided by the fixed initial capital ``total_money`` (not by the current
        equity), so returns add up rather than compound.
    net_value : pandas.Series
        ``1 + returns.cumsum()``.
    stats : dict
        The 13 statistics: ``annual_return``, ``benchmark_annual_return`` and
        ``extra_annual_return`` in percent points (5.0 = 5 % a year); ``max_dd`` and
        ``extra_max_dd`` as positive ratios (0.08 = 8 points of net value); ``long_sharp``,
        ``benchmark_sharp``, ``extra_sharp`` (Sharpe ratios), ``return_corr``, ``win_rate``,
        ``excess_win_rate`` and ``turnover`` as ratios; ``holding_count`` in stocks.
    benchmark_summary : pandas.DataFrame
        One row per benchmark of the market: ``benchmark_annual_return``,
        ``excess_annual_return`` (ratios, mean daily return x 252), ``excess_sharpe`` and
        ``excess_max_dd`` (a ratio <= 0).
    plot_paths : dict
        Chart files written: "main" and "weekly_net_value", or empty.
    benchmark_returns : pandas.Series
        Daily returns of the primary benchmark on the backtest's days (0 for a flat one).
    table : pandas.DataFrame or None
        The unified backtest table the statistics and charts are computed from.
    positions, trades, blocked : pandas.DataFrame or None
        Shares held after each day's trades, executed trades and trades a limit or
        suspension stopped; only with ``record=True``.
    """

    strategy_name: str
    returns: pd.Series
    net_value: pd.Series
    stats: dict[str, Any]
    benchmark_summary: pd.DataFrame
    plot_paths: dict[str, str]
    benchmark: str | None
    benchmark_returns: pd.Series
    options: dict[str, Any] = field(default_factory=dict)
    table: pd.DataFrame | None = None
    positions: pd.DataFrame | None = None
    trades: pd.DataFrame | None = None
    blocked: pd.DataFrame | None = None

    @property
    def period(self) -> str:
        """First and last day of the returns, "YYYY-MM-DD..YYYY-MM-DD" (empty: "")."""
        if self.returns.empty:
            return ""
        return f"{self.returns.index[0]:%Y-%m-%d}..{self.returns.index[-1]:%Y-%m-%d}"

    @property
    def metrics(self) -> pd.Series:
        """Tear-sheet metrics of the daily returns (CAGR, volatility, Sortino, Calmar, longest
        drawdown, tracking error, beta, alpha, VaR, CVaR, skew, kurtosis, best and worst day),
        as the README's Conventions define them; undefined ones (and the benchmark ones
        without a benchmark) are NaN."""
        from orvanta.backtest._tearsheet import result_metrics

        return result_metrics(self)

    @property
    def monthly_returns(self) -> pd.DataFrame:
        """Summed daily returns by year (rows) and month (``Jan`` .. ``Dec``), with ``Total``."""
        from orvanta.backtest.metrics import monthly_returns

        return monthly_returns(self.returns)

    def to_html(self, path: str | os.PathLike[str]) -> str:
        """Write the tear sheet to ``path``: one self-contained HTML file (inline styles,
        charts embedded as PNG, no network address) that opens offline and prints on A4.

        Returns the path written, as str. The charts are the files the backtest wrote, or
        drawn afresh when it wrote none.
        """
        from orvanta.backtest._tearsheet import backtest_report, write_html

        return write_html(backtest_report(self), path)

    def __repr__(self) -> str:
        if self.returns.empty:
            return f"BacktestResult({self.strategy_name!r}: no trading day)"
        s = self.stats
        versus = f" vs {self.benchmark}" if self.benchmark else ""
        return (
            f"BacktestResult({self.strategy_name!r}, {self.period}, {len(self.returns)} days: "
            f"annual return {format_value(s.get('annual_return'), 'pp')}, "
            f"Sharpe {format_value(s.get('long_sharp'), 'num')}, "
            f"max drawdown {format_value(s.get('max_dd'), 'pct')}, "
            f"excess{versus} {format_value(s.get('extra_annual_return'), 'pp')} a year)"
        )

    def _repr_html_(self) -> str:
        title = html.escape(f"{self.strategy_name}  {self.period}  ({len(self.returns)} days)")
        rows = "".join(
            f"<tr><th style='text-align:left'>{html.escape(label)}</th>"
            f"<td style='text-align:right'>{html.escape(text)}</td></tr>"
            for _key, label, text in stat_rows(self.stats)
        )
        summary = html.escape(format_benchmark_summary(self.benchmark_summary))
        return f"<div><strong>{title}</strong><table>{rows}</table><pre>{summary}</pre></div>"
