"""The factor report chart: one PNG with five panels. matplotlib is imported here only, when
a chart is asked for; the figure is drawn without pyplot, so no process-wide state is
touched."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    from orvanta.research._report import FactorReport

_ROLLING = 20


def draw_report(report: FactorReport, path: str) -> str:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(15, 13), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(3, 2)
    first = report.periods[0]
    _ic_per_date(figure.add_subplot(grid[0, :]), report.ic[first], first)
    _ic_histogram(figure.add_subplot(grid[1, 0]), report.ic[first], first)
    _mean_by_quantile(figure.add_subplot(grid[1, 1]), report)
    _cumulative_by_quantile(figure.add_subplot(grid[2, 0]), report, first)
    _rank_autocorrelation(figure.add_subplot(grid[2, 1]), report.rank_autocorrelation)
    figure.suptitle(report._headline(), fontsize=13)
    figure.savefig(path, format="png")
    return path


def _dates(index: pd.Index) -> pd.Index:
    try:
        from orvanta.backtest._labels import normalize_dates

        return normalize_dates(index)
    except (TypeError, ValueError):
        return index


def _ic_per_date(ax, ic: pd.Series, period: int) -> None:
    dates = _dates(ic.index)
    values = ic.to_numpy()
    ax.bar(dates, values, color=np.where(values >= 0, "#4c9f70", "#c0504d"), alpha=0.45)
    rolling = ic.rolling(_ROLLING, min_periods=_ROLLING // 2).mean()
    ax.plot(dates, rolling.to_numpy(), color="#1f3b73", lw=2, label=f"{_ROLLING}-date mean")
    ax.axhline(0, color="black", lw=0.8)
    mean, std = ic.mean(), ic.std()
    ax.set_title(
        f"Rank IC per date, {period}-date forward returns "
        f"(mean {mean:.4f}, ICIR {mean / std if std else float('nan'):.3f})"
    )
    ax.set_ylabel("IC")
    ax.legend(loc="upper left")
    ax.grid(alpha=0.3)


def _ic_histogram(ax, ic: pd.Series, period: int) -> None:
    values = ic.dropna().to_numpy()
    ax.hist(values, bins=40, color="#5b8db8", edgecolor="white")
    if len(values):
        ax.axvline(values.mean(), color="#c0504d", lw=2, label=f"mean {values.mean():.4f}")
        ax.legend(loc="upper left")
    ax.set_title(f"IC distribution, {period}-date forward returns ({len(values)} dates)")
    ax.set_xlabel("IC")
    ax.set_ylabel("dates")
    ax.grid(alpha=0.3)


def _quantile_colours(quantiles: int):
    from matplotlib.colors import LinearSegmentedColormap

    # Red (lowest factor values) through grey to green, every step dark enough to read.
    cmap = LinearSegmentedColormap.from_list("quantiles", ["#c0392b", "#8c8c8c", "#1e8449"])
    return [cmap(x) for x in np.linspace(0.0, 1.0, quantiles)]


def _mean_by_quantile(ax, report: FactorReport) -> None:
    # Per-date rates (mean / period, in basis points) so that periods share one scale.
    table = report.quantile_mean
    width = 0.8 / len(table.columns)
    positions = np.arange(len(table.index))
    for k, period in enumerate(table.columns):
        ax.bar(
            positions + (k - (len(table.columns) - 1) / 2) * width,
            table[period].to_numpy() / period * 1e4,
            width=width,
            label=f"{period}-date",
        )
    ax.set_xticks(positions, [f"Q{q}" for q in table.index])
    ax.axhline(0, color="black", lw=0.8)
    ax.set_title("Mean forward return by quantile (per date, bps)")
    ax.set_ylabel("bps per date")
    ax.legend(title="holding period")
    ax.grid(alpha=0.3, axis="y")


def _cumulative_by_quantile(ax, report: FactorReport, period: int) -> None:
    # Every period-th date, so that the compounded returns do not overlap.
    table = report.quantile_returns[period].iloc[::period]
    growth = (1.0 + table.fillna(0.0)).cumprod() - 1.0
    dates = _dates(growth.index)
    for colour, q in zip(_quantile_colours(report.quantiles), growth.columns, strict=True):
        ax.plot(dates, growth[q].to_numpy() * 100, color=colour, lw=1.6, label=f"Q{q}")
    ax.axhline(0, color="black", lw=0.8)
    ax.set_title(f"Cumulative return of each quantile ({period}-date holding)")
    ax.set_ylabel("%")
    ax.legend(ncol=min(report.quantiles, 5), loc="upper left", fontsize=9)
    ax.grid(alpha=0.3)


def _rank_autocorrelation(ax, autocorr: pd.Series) -> None:
    dates = _dates(autocorr.index)
    ax.plot(dates, autocorr.to_numpy(), color="#7a5195", lw=1.2)
    ax.set_title(f"Factor rank autocorrelation, lag 1 (mean {autocorr.mean():.3f})")
    ax.set_ylabel("Spearman")
    ax.set_ylim(min(-0.1, float(np.nanmin(autocorr.to_numpy(), initial=0.0))), 1.05)
    ax.grid(alpha=0.3)
