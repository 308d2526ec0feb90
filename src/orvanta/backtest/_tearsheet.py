"""The tear sheet: a backtest (or a sweep) as one self-contained HTML file.

Everything the page shows is inside the file: the CSS inline, the charts as base64 PNG data,
no script and no address of any server, so it opens offline, prints on A4 and can be sent
as it is. Rendered with Jinja2, autoescaping every value (a strategy name is text, whatever
it holds).
"""

from __future__ import annotations

import base64
import io
import os
from collections.abc import Iterable
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from orvanta._report import format_value, stat_rows
from orvanta.backtest.metrics import monthly_returns, performance_metrics

if TYPE_CHECKING:
    from orvanta.backtest._result import BacktestResult
    from orvanta.backtest._sweep_result import SweepResult

# (metric, label, kind) as the report shows them; kinds as orvanta._report.format_value.
METRIC_ROWS = (
    ("cagr", "CAGR", "pct"),
    ("annual_volatility", "Annual volatility", "pct"),
    ("sortino", "Sortino ratio", "num"),
    ("calmar", "Calmar ratio", "num"),
    ("max_dd_duration", "Longest drawdown (days)", "days"),
    ("tracking_error", "Tracking error", "pct"),
    ("beta", "Beta", "num"),
    ("alpha", "Alpha (annual)", "pct"),
    ("var_95", "Daily VaR 95%", "pct"),
    ("cvar_95", "Daily CVaR 95%", "pct"),
    ("skew", "Skew", "num"),
    ("kurtosis", "Excess kurtosis", "num"),
    ("best_day", "Best day", "pct"),
    ("worst_day", "Worst day", "pct"),
)

_YEARLY_COLUMNS = (
    ("strategy_return", "Strategy return", "pct"),
    ("strategy_sharpe", "Strategy Sharpe", "num"),
    ("strategy_max_dd", "Strategy max DD", "pct"),
    ("strategy_calmar", "Strategy Calmar", "num"),
    ("excess_return", "Excess return", "pct"),
    ("excess_sharpe", "Excess Sharpe", "num"),
    ("excess_max_dd", "Excess max DD", "pct"),
    ("excess_calmar", "Excess Calmar", "num"),
)

_SUMMARY_COLUMNS = (
    ("benchmark_annual_return", "Index annual return", "pct"),
    ("excess_annual_return", "Excess annual return", "pct"),
    ("excess_sharpe", "Excess Sharpe", "num"),
    ("excess_max_dd", "Excess max DD", "pct"),
)

_DAILY_COLUMNS = ["daily_return", "index_daily_return", "extra_daily_return"]
# Gains in red and losses in green, as A-share quotes show them.
_GAIN_RGB = (220, 38, 38)
_LOSS_RGB = (22, 163, 74)
_TOP_POSITIONS = 10
_BLOCKED_ROWS = 20


def fmt(value: Any, kind: str) -> str:
    """A figure as the report prints it; missing or undefined values read "--"."""
    if kind == "days":
        text = format_value(value, "num")
        return text if text == "--" else f"{float(value):.0f}"
    return format_value(value, kind)


def heat_style(value: float, scale: float) -> str:
    """Background of a heat-table cell: deeper the larger the move, red up, green down."""
    if not np.isfinite(value) or scale <= 0:
        return ""
    strength = min(abs(value) / scale, 1.0) * 0.75
    base = _GAIN_RGB if value > 0 else _LOSS_RGB
    rgb = [round(255 + (c - 255) * strength) for c in base]
    ink = "#ffffff" if strength > 0.45 else "#0f172a"
    return f"background:#{rgb[0]:02x}{rgb[1]:02x}{rgb[2]:02x};color:{ink}"


def png_data_uri(data: bytes) -> str:
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")


def _rows(pairs: Iterable[tuple[str, str, str]], values: Any) -> list[dict[str, str]]:
    return [{"label": label, "value": fmt(values.get(key), kind)} for key, label, kind in pairs]


def _header(result: BacktestResult) -> list[dict[str, str]]:
    options = result.options
    money = options.get("total_money")
    period = result.period.replace("..", " to ") or "no trading day"
    benchmark = result.benchmark or "none (returns measured against zero)"
    rows = [
        ("Strategy", result.strategy_name),
        ("Period", f"{period} ({len(result.returns)} trading days)"),
        ("Benchmark", benchmark),
        ("Initial capital", "--" if money is None else f"{money:,.0f}"),
        ("Commission", _rate(options.get("fee"), "of every trade")),
        ("Stamp duty", _rate(options.get("rule_fee"), "of every sale")),
        ("Lot size", str(options.get("lot_size", "--"))),
    ]
    return [{"label": label, "value": value} for label, value in rows]


def _rate(value: Any, what: str) -> str:
    return "--" if value is None else f"{float(value) * 100:.4g}% {what}"


def _key_figures(result: BacktestResult, metrics: pd.Series) -> list[dict[str, str]]:
    s = result.stats
    figures = [
        ("Annual return", fmt(s.get("annual_return"), "pp")),
        ("Excess annual return", fmt(s.get("extra_annual_return"), "pp")),
        ("Sharpe ratio", fmt(s.get("long_sharp"), "num")),
        ("Max drawdown", fmt(s.get("max_dd"), "pct")),
        ("CAGR", fmt(metrics["cagr"], "pct")),
        ("Annual volatility", fmt(metrics["annual_volatility"], "pct")),
        ("Sortino ratio", fmt(metrics["sortino"], "num")),
        ("Calmar ratio", fmt(metrics["calmar"], "num")),
    ]
    return [{"label": label, "value": value} for label, value in figures]


def _benchmark_summary(summary: pd.DataFrame | None) -> list[dict[str, Any]]:
    if summary is None or summary.empty:
        return []
    return [
        {
            "name": str(record.get("benchmark_name", "")),
            "cells": [fmt(record.get(key), kind) for key, _label, kind in _SUMMARY_COLUMNS],
        }
        for record in summary.to_dict("records")
    ]


def _monthly(returns: pd.Series) -> dict[str, Any]:
    table = monthly_returns(returns)
    months = [c for c in table.columns if c != "Total"]
    values = table[months].to_numpy(dtype=float)
    scale = float(np.nanmax(np.abs(values))) if np.isfinite(values).any() else 0.0
    totals = table["Total"].to_numpy(dtype=float)
    total_scale = float(np.nanmax(np.abs(totals))) if np.isfinite(totals).any() else 0.0
    rows = []
    for year, row in table.iterrows():
        cells = [
            {"text": fmt(row[m], "pct"), "style": heat_style(float(row[m]), scale)} for m in months
        ]
        total = float(row["Total"])
        cells.append({"text": fmt(total, "pct"), "style": heat_style(total, total_scale)})
        rows.append({"year": str(year), "cells": cells})
    return {"columns": [*months, "Total"], "rows": rows}


def _daily_frame(result: BacktestResult) -> pd.DataFrame | None:
    table = result.table
    if table is None or table.empty:
        return None
    from orvanta.backtest._core import _with_datetime_index

    return _with_datetime_index(table)[_DAILY_COLUMNS].copy()


def _yearly(result: BacktestResult) -> dict[str, Any]:
    daily = _daily_frame(result)
    header = [label for _key, label, _kind in _YEARLY_COLUMNS]
    if daily is None:
        return {"columns": header, "rows": []}
    from orvanta.backtest._vantor import _calc_yearly_performance_metrics

    yearly = _calc_yearly_performance_metrics(daily)
    rows = [
        {
            "year": str(int(year)),
            "cells": [fmt(row[key], kind) for key, _label, kind in _YEARLY_COLUMNS],
        }
        for year, row in yearly.iterrows()
    ]
    return {"columns": header, "rows": rows}


def chart_pngs(result: BacktestResult) -> list[dict[str, str]]:
    """The two charts as PNG data URIs: the files the backtest wrote, or drawn afresh."""
    titles = {"main": "Strategy performance", "weekly_net_value": "Weekly net value"}
    written = {k: Path(p) for k, p in (result.plot_paths or {}).items()}
    if set(written) == set(titles) and all(p.is_file() for p in written.values()):
        return [{"title": titles[k], "src": png_data_uri(written[k].read_bytes())} for k in titles]
    if result.table is None or result.table.empty:
        return []
    from orvanta.backtest import _vantor

    common = {
        "strategy_name": result.strategy_name,
        "benchmark_name": result.benchmark or "",
        "benchmark_missing": result.benchmark is None,
    }
    main, weekly = io.BytesIO(), io.BytesIO()
    _vantor.plot_strategy_performance(
        result.table,
        dict(result.stats),
        save_path=main,
        rolling_window=int(result.options.get("rolling_window", 0)),
        **common,
    )
    _vantor.plot_weekly_net_value(result.table, save_path=weekly, **common)
    return [
        {"title": titles["main"], "src": png_data_uri(main.getvalue())},
        {"title": titles["weekly_net_value"], "src": png_data_uri(weekly.getvalue())},
    ]


def _holdings(result: BacktestResult) -> dict[str, Any]:
    s = result.stats
    out: dict[str, Any] = {
        "figures": [
            {"label": "Average holdings", "value": fmt(s.get("holding_count"), "count")},
            {"label": "Average daily turnover", "value": fmt(s.get("turnover"), "pct")},
        ],
        "recorded": result.positions is not None,
        "top": [],
        "trades": [],
        "blocked": [],
        "blocked_total": 0,
    }
    positions = result.positions
    if positions is not None and not positions.empty:
        held = positions.fillna(0.0)
        days = (held > 0).sum()
        top = days[days > 0].sort_values(ascending=False, kind="stable").head(_TOP_POSITIONS)
        last = held.iloc[-1]
        out["top"] = [
            {"code": str(code), "days": int(n), "last": f"{float(last[code]):,.0f}"}
            for code, n in top.items()
        ]
    trades = result.trades
    if trades is not None and not trades.empty:
        for side, group in trades.groupby("side", observed=True):
            cost = group["commission"].sum() + group["stamp_duty"].sum()
            out["trades"].append(
                {"side": str(side), "count": len(group), "fees": f"{float(cost):,.2f}"}
            )
    blocked = result.blocked
    if blocked is not None and not blocked.empty:
        out["blocked_total"] = len(blocked)
        out["blocked"] = [
            {
                "date": pd.Timestamp(row["date"]).strftime("%Y-%m-%d"),
                "code": str(row["code"]),
                "side": str(row["side"]),
                "shares": f"{float(row['shares']):,.0f}",
            }
            for _i, row in blocked.head(_BLOCKED_ROWS).iterrows()
        ]
    return out


def _environment() -> Any:
    import jinja2

    return jinja2.Environment(
        loader=jinja2.PackageLoader("orvanta.backtest", "templates"),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
    )


def render(template: str, **context: Any) -> str:
    """A report template of this package rendered with ``context`` (every value escaped)."""
    return _environment().get_template(template).render(**context)


def backtest_report(result: BacktestResult) -> str:
    """The tear sheet of one backtest as an HTML document."""
    metrics = result.metrics
    return render(
        "backtest_report.html.j2",
        title=f"{result.strategy_name} - backtest report",
        header=_header(result),
        key_figures=_key_figures(result, metrics),
        statistics=[{"label": label, "value": text} for _k, label, text in stat_rows(result.stats)],
        metrics=_rows(METRIC_ROWS, metrics),
        summary_columns=[label for _key, label, _kind in _SUMMARY_COLUMNS],
        summary=_benchmark_summary(result.benchmark_summary),
        monthly=_monthly(result.returns),
        yearly=_yearly(result),
        charts=chart_pngs(result),
        holdings=_holdings(result),
    )


def write_html(document: str, path: str | os.PathLike[str]) -> str:
    """Write ``document`` to ``path`` as UTF-8 and return the path as str."""
    target = Path(path).expanduser()
    target.write_text(document, encoding="utf-8")
    return str(target)


def result_metrics(result: BacktestResult) -> pd.Series:
    """The tear-sheet metrics of a result; benchmark metrics only against a real benchmark."""
    bench = result.benchmark_returns if result.benchmark is not None else None
    return performance_metrics(result.returns, bench)


# Ranking table of a sweep: (column of SweepResult.stats, label, kind), in two groups.
_SWEEP_STAT_COLUMNS = (
    ("annual_return", "Annual return", "pp"),
    ("long_sharp", "Sharpe", "num"),
    ("max_dd", "Max DD", "pct"),
    ("extra_annual_return", "Excess annual", "pp"),
    ("extra_sharp", "Excess Sharpe", "num"),
    ("turnover", "Turnover", "pct"),
)
_SWEEP_METRIC_COLUMNS = (
    ("cagr", "CAGR", "pct"),
    ("annual_volatility", "Volatility", "pct"),
    ("sortino", "Sortino", "num"),
    ("calmar", "Calmar", "num"),
    ("max_dd_duration", "Longest DD (days)", "days"),
    ("tracking_error", "Tracking error", "pct"),
    ("beta", "Beta", "num"),
    ("var_95", "VaR 95%", "pct"),
)


def _net_value_png(sweep: SweepResult, n: int, by: str) -> str | None:
    import tempfile

    if not sweep.results or n == 0:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        return png_data_uri(Path(sweep.plot(Path(tmp) / "best.png", n, by)).read_bytes())


def sweep_report(sweep: SweepResult, n: int = 5, by: str = "long_sharp") -> str:
    """The report of a sweep as an HTML document: every strategy ranked by ``by``, the net
    values of the ``n`` best, and the strategies that failed."""
    ranked = sweep.best(len(sweep.results), by)
    columns = [*_SWEEP_STAT_COLUMNS, *_SWEEP_METRIC_COLUMNS]
    rows = [
        {
            "rank": rank,
            "name": str(name),
            "best": rank <= n,
            "cells": [fmt(record.get(key), kind) for key, _label, kind in columns],
        }
        for rank, (name, record) in enumerate(ranked.to_dict("index").items(), start=1)
    ]
    ranked_by = next((label for key, label, _kind in columns if key == by), by)
    return render(
        "sweep_report.html.j2",
        title=f"Sweep of {len(sweep.results)} strategies - report",
        header=[
            {
                "label": "Strategies",
                "value": f"{len(sweep.results)} run, {len(sweep.errors)} failed",
            },
            {"label": "Benchmark", "value": sweep.benchmark or "none"},
            {"label": "Ranked by", "value": f"{ranked_by} ({by}), best first"},
        ],
        stat_labels=[label for _key, label, _kind in _SWEEP_STAT_COLUMNS],
        metric_labels=[label for _key, label, _kind in _SWEEP_METRIC_COLUMNS],
        rows=rows,
        best_n=min(n, len(rows)),
        chart=_net_value_png(sweep, n, by),
        errors=[{"name": str(k), "message": str(v)} for k, v in sweep.errors.items()],
    )
