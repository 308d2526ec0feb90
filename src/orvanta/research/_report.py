"""factor_report: every measure of a factor in one result, and optionally one chart."""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

from orvanta.research import _factor_kernels as kernels
from orvanta.research._align import align_alike, float_values, require_frame
from orvanta.research._evaluation import (
    MIN_STOCKS,
    forward_returns,
    ic_summary,
    periods_of,
    quantile_frame,
    quantile_summary,
)
from orvanta.research._factor import Factor, positive_int


class FactorReport:
    """How good a factor is, measured against a market's forward returns.

    Attributes
    ----------
    periods : tuple of int
        Holding periods in trading dates.
    quantiles : int
        Number of factor quantiles.
    ic : DataFrame
        Spearman IC per date (rows, the factor's dates) and period (columns).
    ic_summary : DataFrame
        ``ic_summary`` of each period's IC: mean, std, icir, t_stat, positive_share, n.
    quantile_returns : dict of int to DataFrame
        Per period, the mean forward return of each quantile per date.
    quantile_mean : DataFrame
        Mean over dates of each quantile (rows) and period (columns).
    spread : DataFrame
        Top-minus-bottom quantile return per date (rows) and period (columns).
    rank_autocorrelation : Series
        Spearman correlation of each date's factor with the previous date's.
    chart_path : str or None
        The PNG written when ``save_path`` was given.
    """

    def __init__(
        self,
        periods: tuple[int, ...],
        quantiles: int,
        ic: pd.DataFrame,
        quantile_returns: dict[int, pd.DataFrame],
        rank_autocorrelation: pd.Series,
        stocks: int,
    ) -> None:
        self.periods = periods
        self.quantiles = quantiles
        self.ic = ic
        self.ic_summary = ic_summary(ic)
        self.quantile_returns = quantile_returns
        summaries = {p: quantile_summary(t) for p, t in quantile_returns.items()}
        self.quantile_mean = pd.DataFrame({p: mean for p, (mean, _) in summaries.items()})
        self.quantile_mean.columns.name = "period"
        self.spread = pd.DataFrame({p: spread for p, (_, spread) in summaries.items()})
        self.spread.columns.name = "period"
        self.rank_autocorrelation = rank_autocorrelation
        self.stocks = stocks
        self.chart_path: str | None = None

    def _headline(self) -> str:
        dates = self.ic.index
        if isinstance(dates, pd.DatetimeIndex):
            dates = dates.strftime("%Y-%m-%d")
        span = f"{dates[0]}..{dates[-1]}" if len(dates) else "no dates"
        return (
            f"FactorReport({span}, {len(dates)} dates x {self.stocks} stocks, "
            f"periods {'/'.join(map(str, self.periods))}, {self.quantiles} quantiles)"
        )

    def __repr__(self) -> str:
        table = self.ic_summary[["mean", "icir", "t_stat", "positive_share"]]
        spread = self.spread.mean().rename("mean spread")
        text = pd.concat([table, spread], axis=1).round(4).to_string()
        autocorr = self.rank_autocorrelation.mean()
        lines = [self._headline(), text, f"mean rank autocorrelation {autocorr:.4f}"]
        if self.chart_path:
            lines.append(f"chart: {self.chart_path}")
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        return (
            f"<p>{self._headline()}</p>"
            f"<h4>IC</h4>{self.ic_summary.round(4).to_html()}"
            f"<h4>Mean return by quantile</h4>{self.quantile_mean.round(6).to_html()}"
        )


def _forward_on_grid(
    market: Any, factor: Factor, periods: tuple[int, ...]
) -> dict[int, np.ndarray]:
    """Forward returns over the market's own calendar, then matched to the factor's grid."""
    tables = forward_returns(market, periods)  # every table labelled as market.total_return
    aligned = align_alike(list(tables.values()), factor.grid, "forward returns")
    return {p: float_values(fwd, "forward returns") for p, fwd in zip(tables, aligned, strict=True)}


def _evaluate(
    market: Any, factor: Factor, periods: tuple[int, ...], bins: int
) -> tuple[np.ndarray, list[np.ndarray], np.ndarray]:
    """The kernel's IC, quantile tables and autocorrelation. A market on the factor's grid
    (the usual case: a factor computed from its matrices) has its forward returns computed
    row by row inside the kernel instead of as whole matrices."""
    total = require_frame(market.total_return, "market.total_return")
    if align_alike([total], factor.grid, "market.total_return")[0] is total:
        returns = np.ascontiguousarray(float_values(total, "market.total_return"))
        return kernels.evaluate_factor_returns(
            factor.values, factor.universe, returns, list(periods), bins, MIN_STOCKS
        )
    forward = _forward_on_grid(market, factor, periods)
    return kernels.evaluate_factor(
        factor.values, factor.universe, [forward[p] for p in periods], bins, MIN_STOCKS
    )


def _universe_of(universe: Any, market: Any) -> pd.DataFrame | None:
    if isinstance(universe, str):
        return market.universe(universe)
    return universe


def factor_report(
    f: pd.DataFrame,
    market: Any,
    periods: int | Iterable[int] = (1, 5, 10),
    quantiles: int = 5,
    universe: pd.DataFrame | str | None = None,
    save_path: str | os.PathLike[str] | None = None,
) -> FactorReport:
    """Measure a factor against the market's forward returns.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes, known at the close of each date.
    market : Market
        Supplies ``total_return`` (and ``universe(name)`` when `universe` is a name).
    periods : int or iterable of int, default (1, 5, 10)
        Holding periods in trading dates.
    quantiles : int, default 5
        Number of equal-count factor bins.
    universe : DataFrame or str, optional
        Mask of the stocks taking part, or an index name such as ``"000852"``.
    save_path : str or path, optional
        Where to write one PNG: IC per date with its 20-date mean, the IC histogram,
        cumulative returns of each quantile, mean return by quantile and the rank
        autocorrelation.

    Returns
    -------
    FactorReport
    """
    checked = periods_of(periods)
    bins = positive_int(quantiles, "quantiles")
    factor = Factor.of(f, _universe_of(universe, market))
    ic_values, tables, autocorrelation = _evaluate(market, factor, checked, bins)
    ic = pd.DataFrame(
        ic_values, index=factor.frame.index, columns=pd.Index(checked, name="period"), copy=False
    )
    report = FactorReport(
        checked,
        bins,
        ic,
        {p: quantile_frame(t, factor) for p, t in zip(checked, tables, strict=True)},
        factor.series_of(autocorrelation, "rank_autocorrelation"),
        factor.values.shape[1],
    )
    if save_path is not None:
        from orvanta.research._report_chart import draw_report

        report.chart_path = draw_report(report, os.fspath(save_path))
    return report
