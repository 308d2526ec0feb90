"""The net value chart of a sweep's best strategies against the benchmark."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path

import pandas as pd


def draw_net_values(
    path: Path,
    net_values: Mapping[str, pd.Series],
    benchmark_returns: pd.Series,
    benchmark: str,
    ranked_by: str,
) -> Path:
    """Write a PNG of each strategy's net value and the benchmark's over the same dates."""
    # The object-oriented interface keeps no global figure state, so sweeps in several
    # threads can draw at once without pyplot's lock.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(12, 6.5), dpi=110)
    FigureCanvasAgg(figure)
    ax = figure.add_subplot()
    dates = pd.DatetimeIndex([])
    for name, net_value in net_values.items():
        series = _by_date(net_value)
        dates = dates.union(series.index)
        ax.plot(series.index, series.to_numpy(), linewidth=1.4, label=str(name))
    bench = _by_date(benchmark_returns)
    if len(dates) and len(bench):
        bench = bench[(bench.index >= dates.min()) & (bench.index <= dates.max())]
    if len(bench):
        # Returns against a fixed capital add up: the net value is 1 plus their running sum,
        # from the first day shown, as the strategies' net values are.
        level = 1.0 + bench.cumsum()
        ax.plot(
            level.index,
            level.to_numpy(),
            color="#111827",
            linestyle="--",
            linewidth=1.8,
            label=f"benchmark {benchmark}",
        )
    if not net_values:
        ax.text(
            0.5,
            0.5,
            "no strategy to show",
            transform=ax.transAxes,
            ha="center",
            va="center",
            color="#64748b",
            fontsize=13,
        )
    ax.axhline(1.0, color="#94a3b8", linewidth=0.8)
    ax.set_title(f"Best {len(net_values)} strategies by {ranked_by}: net value", fontsize=14)
    ax.set_ylabel("net value")
    ax.grid(True, alpha=0.3)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper left", fontsize=9, frameon=False)
    figure.autofmt_xdate()
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, format="png")
    return path


def _by_date(series: pd.Series) -> pd.Series:
    return series.astype("float64").sort_index()
