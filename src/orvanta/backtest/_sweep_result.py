"""The result of a sweep: one backtest result per strategy, as tables and a chart."""

from __future__ import annotations

import html
import math
from collections.abc import Mapping
from functools import cached_property
from pathlib import Path
from typing import TYPE_CHECKING

import pandas as pd

from orvanta._report import STAT_KEYS
from orvanta.backtest.metrics import METRIC_NAMES, performance_metrics
from orvanta.exceptions import QuantError

if TYPE_CHECKING:
    from orvanta.backtest._result import BacktestResult

# The excess over the sweep's benchmark, as its benchmark summary row gives them (ratios).
EXCESS_COLUMNS = ("excess_annual_return", "excess_sharpe", "excess_max_dd")
# Ranking columns where a smaller value is the better one.
SMALLER_IS_BETTER = frozenset(
    {
        "max_dd",
        "extra_max_dd",
        "turnover",
        "max_dd_duration",
        "annual_volatility",
        "tracking_error",
    }
)


def _excess_figures(result: BacktestResult) -> dict[str, float]:
    summary = result.benchmark_summary
    if result.benchmark is None or summary is None or summary.empty:
        return dict.fromkeys(EXCESS_COLUMNS, math.nan)
    rows = summary[summary["benchmark_name"] == result.benchmark]
    if rows.empty:
        return dict.fromkeys(EXCESS_COLUMNS, math.nan)
    row = rows.iloc[0]
    return {key: float(row[key]) for key in EXCESS_COLUMNS}


def stats_row(result: BacktestResult) -> dict[str, float]:
    """One strategy's row of :attr:`SweepResult.stats`."""
    row = {key: float(result.stats.get(key, math.nan)) for key in STAT_KEYS}
    row.update(_excess_figures(result))
    bench = result.benchmark_returns if result.benchmark is not None else None
    row.update(performance_metrics(result.returns, bench).to_dict())
    return row


class SweepResult:
    """What a sweep computed: each strategy's backtest result, and the errors.

    Attributes
    ----------
    results : dict[str, BacktestResult]
        Each strategy that ran, in the order the strategies were given. Positions and trades
        are recorded only when the sweep was asked for them (``record=True``).
    errors : dict[str, str]
        Each strategy that failed, with the error's type and message.
    benchmark : str or None
        The primary benchmark of every backtest, as given (None: a flat benchmark).
    stats : pandas.DataFrame
        One row per strategy: the 13 statistics of a backtest (``annual_return``,
        ``extra_annual_return`` and ``benchmark_annual_return`` in percent points, the rest
        ratios or plain numbers; ``long_sharp`` is the strategy's Sharpe ratio) and the excess
        over the benchmark from its benchmark summary (``excess_annual_return``,
        ``excess_sharpe``, ``excess_max_dd``, ratios), then the tear-sheet metrics of
        ``orvanta.backtest.metrics`` (``cagr`` .. ``worst_day``, as the README defines them).
    returns : pandas.DataFrame
        Daily returns, dates x strategies; NaN where a strategy has no return that day.
    """

    def __init__(
        self,
        results: Mapping[str, BacktestResult],
        errors: Mapping[str, str],
        benchmark: str | None,
    ) -> None:
        self.results: dict[str, BacktestResult] = dict(results)
        self.errors: dict[str, str] = dict(errors)
        self.benchmark = benchmark

    @cached_property
    def stats(self) -> pd.DataFrame:
        rows = {name: stats_row(result) for name, result in self.results.items()}
        frame = pd.DataFrame.from_dict(
            rows, orient="index", columns=[*STAT_KEYS, *EXCESS_COLUMNS, *METRIC_NAMES]
        )
        frame.index = pd.Index(list(rows), name="strategy", dtype=object)
        return frame.astype("float64")

    @cached_property
    def returns(self) -> pd.DataFrame:
        if not self.results:
            return pd.DataFrame(columns=pd.Index([], name="strategy", dtype=object))
        frame = pd.concat(
            [result.returns.rename(name) for name, result in self.results.items()],
            axis=1,
            sort=True,
        )
        frame.columns = pd.Index(list(self.results), name="strategy", dtype=object)
        return frame

    def best(
        self, n: int = 10, by: str = "long_sharp", ascending: bool | None = None
    ) -> pd.DataFrame:
        """The ``n`` best strategies by the statistic ``by``, best first.

        ``ascending`` None ranks drawdowns and turnover smallest first and every other
        statistic largest first. Strategies whose ``by`` is NaN come last.
        """
        if isinstance(n, bool) or not isinstance(n, int):
            raise TypeError(f"n must be an int, not {type(n).__name__}")
        if n < 0:
            raise ValueError(f"n must be 0 or more, not {n}")
        if by not in self.stats.columns:
            known = ", ".join(self.stats.columns)
            raise ValueError(f"cannot rank by {by!r}; choose one of: {known}")
        if ascending is None:
            ascending = by in SMALLER_IS_BETTER
        ranked = self.stats.sort_values(by, ascending=ascending, na_position="last", kind="stable")
        return ranked.head(n)

    def benchmark_returns(self) -> pd.Series:
        """The benchmark's daily returns over the dates of the strategies' returns."""
        parts = [r.benchmark_returns for r in self.results.values() if r.benchmark is not None]
        if not parts:
            return pd.Series(dtype="float64", index=pd.DatetimeIndex([]), name=self.benchmark)
        merged = pd.concat(parts).sort_index()
        return merged[~merged.index.duplicated()].rename(self.benchmark)

    def plot(self, path: str | Path, n: int = 5, by: str = "long_sharp") -> Path:
        """Draw the net values of the ``n`` best strategies by ``by`` with the benchmark's.

        Writes a PNG file to ``path`` and returns its path.
        """
        from orvanta.backtest._sweep_chart import draw_net_values

        names = list(self.best(n, by).index)
        net_values = {name: self.results[name].net_value for name in names}
        return draw_net_values(Path(path), net_values, self.benchmark_returns(), self.benchmark, by)

    def to_html(self, path: str | Path, n: int = 5, by: str = "long_sharp") -> str:
        """Write the sweep's report to ``path``: one self-contained HTML file ranking every
        strategy by ``by``, with the net values of the ``n`` best and their metrics.

        Returns the path written, as str.
        """
        from orvanta.backtest._tearsheet import sweep_report, write_html

        return write_html(sweep_report(self, n, by), path)

    def __repr__(self) -> str:
        return (
            f"<SweepResult: {len(self.results)} strategies, {len(self.errors)} errors, "
            f"benchmark {self.benchmark}>"
        )

    def _repr_html_(self) -> str:
        head = html.escape(repr(self))
        return f"<p>{head}</p>" + self.best(10).to_html(float_format=lambda v: f"{v:.4g}")


class SweepError(QuantError):
    """A strategy of a sweep failed and the sweep was asked to stop at the first error.

    ``name`` is that strategy; ``result`` is the :class:`SweepResult` of everything computed
    until the sweep stopped (the failed strategy is in its ``errors``). The strategy's own
    exception, when it was raised in this process, is the ``__cause__``.
    """

    def __init__(self, message: str, name: str, result: SweepResult) -> None:
        super().__init__(message)
        self.name = name
        self.result = result
