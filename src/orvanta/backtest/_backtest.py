"""``backtest``: target weights in, ``BacktestResult`` out, on the strategy engine."""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pandas as pd

from orvanta.backtest._labels import normalize_codes
from orvanta.backtest._market import Market
from orvanta.backtest._result import BacktestResult
from orvanta.backtest._weights import prepare_weights

__all__ = ["backtest"]


def _benchmark_key(benchmark: str | None, market: Market) -> str | None:
    if benchmark is None:
        return None
    if not isinstance(benchmark, str):
        raise TypeError(f"benchmark must be str or None, not {type(benchmark).__name__}")
    key = str(normalize_codes(pd.Index([benchmark]))[0])
    known = market.benchmark_dict
    if key in known:
        return key
    if not known:
        warnings.warn(
            "the market holds no benchmark series, so excess returns are measured against "
            "zero; pass benchmark=None to say that is intended",
            UserWarning,
            stacklevel=4,  # the caller of backtest(), through _prepare_market
        )
        return None
    raise ValueError(
        f"benchmark {benchmark} is not in the market (it has: {', '.join(known)}); pass one of "
        "those, or benchmark=None for a flat benchmark"
    )


def backtest(
    weights: pd.DataFrame,
    market: Market,
    *,
    benchmark: str | None = "000852",
    total_money: float = 1e8,
    fee: float = 0.0001,
    rule_fee: float = 0.0005,
    lot_size: int = 200,
    rolling_window: int = 0,
    strategy_name: str = "strategy",
    record: bool = False,
    plot_save_path: str | os.PathLike[str] | None = None,
    plot_image_kind: str | None = "large",
) -> BacktestResult:
    """Backtest a target-weight matrix against a market.

    The weights dated T are traded on the next trading day T+1: each stock's target is
    ``floor(total_money * weight / (prev_close * lot_size))`` whole lots, sized at that
    day's previous close against the fixed initial capital. Purchases execute at
    ``buy_price`` where ``can_buy_stock`` is True, sales at ``sell_price`` where
    ``cant_sell_stock`` is False; a blocked trade is retried the next day. A held share
    earns ``split_factor * close - prev_close`` plus the dividend each day. Each day's profit
    divided by ``total_money`` is that day's return.

    Parameters
    ----------
    weights : pandas.DataFrame
        Dates x stock codes, fractions of ``total_money`` (0.05 = 5 %); NaN = not held.
        Dates may be a DatetimeIndex, ``int`` or text YYYYMMDD, ISO text or dates; codes may
        carry ``.SZ``/``.SH``/``.BJ``/``.XSHE``/``.XSHG`` suffixes or have lost their leading
        zeros. Rows given on some trading days only (e.g. monthly rebalances) hold until the
        next given row; the backtest ends at the last given row, whose weights are not
        traded.
    market : Market
        The market to trade in.
    benchmark : str or None
        Primary benchmark ("000852" or "000852.XSHG") for the excess return and the charts;
        None for a flat (zero-return) benchmark.
    total_money : float
        Initial capital; positions are sized against it every day.
    fee : float
        Commission rate, charged on the value of every purchase and every sale.
    rule_fee : float
        Stamp duty rate, charged on the value of sales only.
    lot_size : int
        Shares per tradable lot; targets are rounded down to whole lots.
    rolling_window : int
        Smooth the weights with a rolling mean over this many trading days (0 or 1: none).
    strategy_name : str
        Name shown in the result and the charts.
    record : bool
        Also return what the strategy traded, from the same run: ``positions`` (shares held
        after each day's trades, dates x codes; a split never rescales the share count),
        ``trades`` (``date, code, side, shares, price, commission, stamp_duty``: purchases
        at ``buy_price`` paying ``fee``, sales at ``split_factor * sell_price`` paying
        ``fee`` and ``rule_fee``) and ``blocked`` (``date, code, side, shares`` wanted
        where a limit or suspension stopped the trade). With them each day's profit can be
        recomputed from the market's prices.
    plot_save_path : str or path-like, optional
        Where to write the main chart; the weekly chart goes beside it as
        ``<stem>_weekly_net_value<suffix>``. None: no charts.
    plot_image_kind : {"large", "long"} or None
        Wide or tall chart layout; None draws no chart.

    Returns
    -------
    BacktestResult

    Raises
    ------
    TypeError
        ``weights`` is not a DataFrame or ``market`` not a Market.
    ValueError
        No weight code or no weight date in the market, repeated dates or codes, weights
        that look like percent (gross exposure above 10), or an unknown benchmark.

    Warns
    -----
    UserWarning
        Weight codes the market lacks (they are left out), or a date whose gross exposure
        exceeds 1 (leverage).

    Examples
    --------
    >>> from orvanta.backtest import Market, backtest
    >>> market = Market.from_store("~/.orvanta/backtest_data/env1")  # doctest: +SKIP
    >>> result = backtest(weights, market, benchmark="000300")  # doctest: +SKIP
    >>> result.stats["annual_return"]  # percent points  # doctest: +SKIP
    """
    if not isinstance(market, Market):
        raise TypeError(f"market must be Market, not {type(market).__name__}")
    return _run_prepared(
        weights,
        _prepare_market(market, benchmark),
        total_money=total_money,
        fee=fee,
        rule_fee=rule_fee,
        lot_size=lot_size,
        rolling_window=rolling_window,
        strategy_name=strategy_name,
        record=record,
        plot_save_path=plot_save_path,
        plot_image_kind=plot_image_kind,
    )


@dataclass(frozen=True)
class _PreparedMarket:
    """What every backtest on one market and benchmark shares. Read-only, so threads share
    it as it is, and plain pandas objects, so it pickles to other processes."""

    codes: pd.Index
    dates: pd.DatetimeIndex
    matrices: dict[str, pd.DataFrame]
    benchmark_dict: dict[str, pd.Series] | None
    benchmark_key: str | None


def _prepare_market(market: Market, benchmark: str | None) -> _PreparedMarket:
    """The part of :func:`backtest` that depends only on the market and the benchmark."""
    return _PreparedMarket(
        codes=market.codes,
        dates=market.dates,
        matrices=market.matrices(),
        benchmark_dict=market.benchmark_dict or None,
        benchmark_key=_benchmark_key(benchmark, market),
    )


def _run_prepared(
    weights: pd.DataFrame,
    prepared: _PreparedMarket,
    *,
    total_money: float = 1e8,
    fee: float = 0.0001,
    rule_fee: float = 0.0005,
    lot_size: int = 200,
    rolling_window: int = 0,
    strategy_name: str = "strategy",
    record: bool = False,
    plot_save_path: str | os.PathLike[str] | None = None,
    plot_image_kind: str | None = "large",
) -> BacktestResult:
    """:func:`backtest` of ``weights`` on a market prepared by :func:`_prepare_market`."""
    from orvanta.backtest._vantor import _run_strategy_backtest, _run_strategy_backtest_recorded

    signal = prepare_weights(weights, prepared.codes, prepared.dates)
    key = prepared.benchmark_key
    if plot_save_path is not None and plot_image_kind is not None:
        Path(plot_save_path).expanduser().parent.mkdir(parents=True, exist_ok=True)
    run = _run_strategy_backtest_recorded if record else _run_strategy_backtest
    core, table, *trade_record = run(
        signal,
        **prepared.matrices,
        benchmark_dict=prepared.benchmark_dict,
        benchmark_names=key if key is not None else "",
        rolling_window=rolling_window,
        total_money=total_money,
        fee=fee,
        rule_fee=rule_fee,
        plot_image_kind=plot_image_kind,
        plot_save_path=None if plot_save_path is None else str(Path(plot_save_path).expanduser()),
        strategy_name=strategy_name,
        lot_size=lot_size,
    )
    options = {
        "total_money": total_money,
        "fee": fee,
        "rule_fee": rule_fee,
        "lot_size": lot_size,
        "rolling_window": rolling_window,
        "record": record,
    }
    return _result(core, table, key, options, trade_record[0] if trade_record else None)


def _result(
    core: Any,
    table: pd.DataFrame | None,
    benchmark: str | None,
    options: dict[str, Any],
    trade_record: dict[str, pd.DataFrame] | None = None,
) -> BacktestResult:
    returns = core.daily_return
    if table is None:
        returns = pd.Series(dtype="float64", index=pd.DatetimeIndex([]), name="daily_return")
        bench = returns.rename("index_daily_return")
    else:
        bench = table["index_daily_return"]
    return BacktestResult(
        strategy_name=core.strategy_name,
        returns=returns,
        net_value=(1.0 + returns.cumsum()).rename("net_value"),
        stats=core.stats,
        benchmark_summary=core.benchmark_summary,
        plot_paths=dict(core.plot_paths),
        benchmark=benchmark,
        benchmark_returns=bench,
        options=options,
        table=table,
        **(trade_record or {}),
    )
