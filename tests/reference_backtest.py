"""Plain pandas/numpy versions of the backtest computations, shared by tests and benchmarks.

Benchmarks import this module after putting ``tests/`` on ``sys.path``.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from orvanta.backtest import _core

TRADING_DAYS = 252

# The market matrices in the order calc_strategy_vwap_daily_return takes them.
MARKET_ARGS = (
    "can_buy_stock",
    "cant_sell_stock",
    "split_factor",
    "dividend_factor",
    "close_price",
    "prev_close",
    "buy_price",
    "sell_price",
)

# The columns of the total backtesting frame.
FRAME_COLUMNS = [
    "daily_return",
    "index_daily_return",
    "long",
    "close_net_value",
    "max_drowdown",
    "extra_return",
    "extra_max_drowdown",
    "extra_daily_return",
]

# The statistics keys in the order of a result without any complete row.
EMPTY_STATS_KEYS = [
    "annual_return",
    "long_sharp",
    "max_dd",
    "extra_annual_return",
    "extra_sharp",
    "extra_max_dd",
    "benchmark_annual_return",
    "benchmark_sharp",
    "return_corr",
    "win_rate",
    "excess_win_rate",
    "holding_count",
    "turnover",
]


def daily_cash(signal_arr, market, total_money, fee, rule_fee, lot_size):
    """Cash earned each day by trading towards the target weights, one day at a time.

    ``market`` holds days x stocks arrays aligned with the signal, under the keys
    _build_market_arrays gives them ("prev_close_arr", "can_buy_arr", ...).
    """
    prev = market["prev_close_arr"]
    can_buy, cant_sell = market["can_buy_arr"], market["cant_sell_arr"]
    split, dividend = market["split_arr"], market["dividend_arr"]
    close, buy, sell = market["close_arr"], market["buy_price_arr"], market["sell_price_arr"]
    with np.errstate(invalid="ignore", divide="ignore"):
        raw_target = total_money * signal_arr / (prev * lot_size)
    valid = np.isfinite(signal_arr) & np.isfinite(prev) & (prev > 0)
    target = np.where(valid, np.floor(raw_target) * lot_size, 0.0)
    real_target = np.zeros(target.shape[1])
    cash = np.zeros(len(signal_arr))
    for i in range(len(signal_arr)):
        diff = target[i] - real_target
        real_buy = np.where((diff > 0) & can_buy[i], diff, 0.0)
        sell_n = np.where((diff < 0) & ~cant_sell[i], -diff, 0.0)
        hold = real_target - sell_n
        real_target = hold + real_buy
        split_eff = np.where(np.isnan(split[i]), 1.0, split[i])
        dividend_eff = np.nan_to_num(dividend[i], nan=0.0)
        buy_coeff = np.nan_to_num(close[i] - buy[i] * (1 + fee), nan=0.0)
        hold_coeff = np.nan_to_num(split_eff * close[i] - prev[i], nan=0.0)
        sell_coeff = np.nan_to_num(split_eff * sell[i] * (1 - fee - rule_fee) - prev[i], nan=0.0)
        cash[i] = (
            real_buy @ buy_coeff
            + hold @ hold_coeff
            + hold @ dividend_eff
            + sell_n @ sell_coeff
            + sell_n @ dividend_eff
        )
    return cash


def record_market(seed, n_days=90, n_stocks=30, fortran=False):
    """Sticky weights (long and short) on a market with price limits, multi-day suspensions,
    splits, dividends and a few missing prices."""
    rng = np.random.default_rng(seed)
    dates = [d.strftime("%Y%m%d") for d in pd.bdate_range("2022-03-01", periods=n_days)]
    codes = [f"{300000 + k:06d}" for k in range(n_stocks)]
    shape = (n_days, n_stocks)

    # Each stock keeps its weight for a while, so positions are carried and rebalanced.
    weights = np.full(shape, np.nan)
    current = np.where(rng.random(n_stocks) < 0.5, rng.uniform(-0.01, 0.06, n_stocks), np.nan)
    for day in range(n_days):
        change = rng.random(n_stocks) < 0.15
        fresh = rng.uniform(-0.01, 0.06, n_stocks)
        fresh[rng.random(n_stocks) < 0.4] = np.nan
        current = np.where(change, fresh, current)
        weights[day] = current

    suspended = np.zeros(shape, bool)
    for _ in range(12):
        stock, start = rng.integers(n_stocks), rng.integers(n_days)
        suspended[start : start + rng.integers(1, 6), stock] = True
    split = np.where(rng.random(shape) < 0.03, rng.choice([2.0, 1.5, 0.5], shape), np.nan)
    dividend = np.where(rng.random(shape) < 0.04, rng.uniform(0.05, 0.5, shape), np.nan)

    close = np.empty(shape)
    prev = np.empty(shape)
    last = rng.uniform(4.0, 50.0, n_stocks)
    for day in range(n_days):
        prev[day] = last
        move = np.where(suspended[day], 1.0, 1 + rng.normal(0, 0.03, n_stocks))
        close[day] = last * move / np.nan_to_num(split[day], nan=1.0)
        last = close[day]
    buy = close * rng.uniform(0.98, 1.02, shape)
    sell = close * rng.uniform(0.98, 1.02, shape)
    buy[suspended | (rng.random(shape) < 0.02)] = np.nan
    sell[suspended | (rng.random(shape) < 0.02)] = np.nan
    can_buy = ~suspended & (rng.random(shape) > 0.12)
    cant_sell = suspended | (rng.random(shape) < 0.12)

    def frame(values):
        values = np.asfortranarray(values) if fortran else np.ascontiguousarray(values)
        return pd.DataFrame(values, index=dates, columns=codes, copy=False)

    market = [can_buy, cant_sell, split, dividend, close, prev, buy, sell]
    return frame(weights), {k: frame(v) for k, v in zip(MARKET_ARGS, market, strict=True)}


def grid(table, values, index, columns):
    """Sums `values` of a trade table onto a days x stocks grid (0 where nothing happened)."""
    summed = table.assign(v=values).pivot_table(
        index="date", columns="code", values="v", aggfunc="sum", observed=True
    )
    return summed.reindex(index=index, columns=columns).fillna(0.0).to_numpy()


def profit_from_record(record, market):
    """Each day's profit recomputed from a trade record and the market's prices alone.

    ``market`` holds the eight matrices by their argument names; ``record`` the positions,
    trades and blocked frames of a recorded run.
    """
    positions, trades = record["positions"], record["trades"]
    days, codes = positions.index, positions.columns

    def mkt(name):
        return market[name].reindex(index=days, columns=codes).to_numpy()

    split = np.nan_to_num(mkt("split_factor"), nan=1.0)
    dividend = np.nan_to_num(mkt("dividend_factor"), nan=0.0)
    close, prev = mkt("close_price"), mkt("prev_close")

    held_before = np.vstack([np.zeros(len(codes)), positions.to_numpy()[:-1]])
    is_sell = (trades["side"] == "sell").to_numpy()
    sold = grid(trades, np.where(is_sell, trades["shares"], 0.0), days, codes)
    # Shares kept through the day earn the split-adjusted close and the dividend.
    kept = (held_before - sold) * (np.nan_to_num(split * close - prev) + dividend)

    # A trade at a missing price is booked at no profit.
    pos = (days.get_indexer(trades["date"]), codes.get_indexer(trades["code"]))
    shares, price = trades["shares"].to_numpy(), trades["price"].to_numpy()
    costs = (trades["commission"] + trades["stamp_duty"]).to_numpy()
    sale = shares * (price - prev[pos]) - costs
    purchase = shares * (close[pos] - price) - costs
    trade_pnl = np.nan_to_num(np.where(is_sell, sale, purchase))
    # Shares sold during the day still collect its dividend.
    trade_pnl += np.where(is_sell, shares * dividend[pos], 0.0)
    return (kept + grid(trades, trade_pnl, days, codes)).sum(axis=1)


def reference_frame(joined):
    """The total backtesting frame built from daily and benchmark returns, written plainly."""
    total = joined.copy().dropna()
    if total.empty:
        return total
    total["extra_daily_return"] = total["daily_return"] - total["index_daily_return"]
    nav = total["daily_return"].cumsum() + 1
    total["long"] = nav / nav.iloc[0]
    if "close" in total.columns:
        first = total["close"].iloc[0]
        if pd.notna(first) and first != 0:
            total["close_net_value"] = total["close"] / first
        else:
            total["close_net_value"] = total["index_daily_return"].cumsum() + 1
    else:
        proxy = total["index_daily_return"].cumsum() + 1
        total["close_net_value"] = proxy / proxy.iloc[0]
        total["close"] = proxy
    total["max_drowdown"] = total["long"] - total["long"].expanding().max()
    cum = total["extra_daily_return"].cumsum()
    total["extra_return"] = cum - cum.iloc[0]
    level = total["extra_return"] + 1
    total["extra_max_drowdown"] = level - level.expanding().max()
    return total


def reference_benchmark_summary(total, benchmark_dict):
    """One row per benchmark sharing a date with the run: its annual return and the
    strategy's excess over it (annual return, Sharpe ratio, deepest drawdown)."""
    rows = []
    for name, series in benchmark_dict.items():
        aligned = series.reindex(total.index).dropna()
        idx = total.index.intersection(aligned.index)
        if idx.empty:
            continue
        excess = total.loc[idx, "daily_return"] - aligned.loc[idx]
        cum = excess.cumsum()
        rows.append(
            {
                "benchmark_name": name,
                "benchmark_annual_return": aligned.loc[idx].mean() * TRADING_DAYS,
                "excess_annual_return": excess.mean() * TRADING_DAYS,
                "excess_sharpe": _core.safe_sharpe(excess, periods=TRADING_DAYS),
                "excess_max_dd": (cum - cum.cummax()).min(),
            }
        )
    return pd.DataFrame(rows)


def reference_stats(total_frame, signal_df):
    """The thirteen strategy statistics of a total backtesting frame, written plainly."""
    total = total_frame.copy().dropna()

    def clean(name):
        return total[name].replace([np.inf, -np.inf], np.nan).dropna()

    daily, bench, extra = (
        clean("daily_return"),
        clean("index_daily_return"),
        clean("extra_daily_return"),
    )
    years = len(total) / TRADING_DAYS
    holding = turnover = np.nan
    if signal_df is not None and len(signal_df):
        values = signal_df.to_numpy(dtype=float)
        holding = float(np.isfinite(values).sum(axis=1).mean())
        if len(values) > 1:
            z = np.nan_to_num(values, nan=0.0)
            turnover = float(np.abs(z[1:] - z[:-1]).sum(axis=1).mean() / 2.0)
    return {
        "annual_return": (total["long"].iloc[-1] - 1) / years * 100,
        "long_sharp": _core.safe_sharpe(daily, periods=TRADING_DAYS),
        "max_dd": abs(total["max_drowdown"].min()),
        "benchmark_annual_return": (total["close_net_value"].iloc[-1] - 1) / years * 100,
        "benchmark_sharp": _core.safe_sharpe(bench, periods=TRADING_DAYS),
        "extra_annual_return": total["extra_return"].iloc[-1] / years * 100,
        "extra_sharp": _core.safe_sharpe(extra, periods=TRADING_DAYS),
        "extra_max_dd": abs(total["extra_max_drowdown"].min()),
        "return_corr": total["daily_return"].corr(total["index_daily_return"]),
        "win_rate": float((daily > 0).mean()) if len(daily) else np.nan,
        "excess_win_rate": float((extra > 0).mean()) if len(extra) else np.nan,
        "holding_count": holding,
        "turnover": turnover,
    }
