"""Inputs that would give a plausible but wrong backtest are refused before any work: cost
rates outside [0, 1) and repeated dates or stocks, in the weights as in the market."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest
from reference_backtest import daily_cash

from orvanta.backtest import _vantor

DATES = ["20240102", "20240103", "20240104", "20240105"]
STOCKS = ["000001", "000002"]


def tiny_market():
    def frame(value):
        return pd.DataFrame(value, index=DATES, columns=STOCKS)

    close = frame([[10.0, 20.0], [10.5, 19.0], [11.0, 21.0], [10.0, 20.0]])
    market = {
        "can_buy_stock": frame(True),
        "cant_sell_stock": frame(False),
        "split_factor": frame(np.nan),
        "dividend_factor": frame(np.nan),
        "close_price": close,
        "prev_close": close.shift(1).fillna(10.0),
        "buy_price": close,
        "sell_price": close,
    }
    # Bought on the second day, sold on the fourth: both fees are charged.
    weights = frame([[0.5, 0.5], [0.5, 0.5], [np.nan, np.nan], [np.nan, np.nan]])
    weights.iloc[2] = 0.0
    return weights, market


def daily_return(weights, market, **kwargs):
    return _vantor.calc_strategy_vwap_daily_return(weights, **market, total_money=1e6, **kwargs)


def backtest_core(weights, market, **kwargs):
    return _vantor.run_strategy_backtest_core(
        weights, **market, total_money=1e6, plot_image_kind=None, **kwargs
    )


ENTRY_POINTS = {"calc_strategy_vwap_daily_return": daily_return, "run_core": backtest_core}
RATE = r"must be a rate in \[0, 1\), got "


@pytest.mark.parametrize(
    "costs, match",
    [
        ({"fee": math.nan}, "^fee " + RATE + "nan"),
        ({"fee": math.inf}, "^fee " + RATE + "inf"),
        ({"fee": -0.0001}, "^fee " + RATE + "-0.0001"),
        ({"fee": 1.0}, "^fee " + RATE + "1.0"),
        ({"fee": 2.0}, "^fee " + RATE + "2.0"),
        ({"rule_fee": math.nan}, "^rule_fee " + RATE + "nan"),
        ({"rule_fee": -math.inf}, "^rule_fee " + RATE + "-inf"),
        ({"rule_fee": 5}, "^rule_fee " + RATE + "5.0"),
        ({"fee": 0.6, "rule_fee": 0.4}, r"\(1 - fee\) - rule_fee is 0\.0 "),
        ({"fee": 0.7, "rule_fee": 0.5}, r"\(1 - fee\) - rule_fee is -0\.(2|19)"),
    ],
    ids=lambda x: repr(x) if isinstance(x, dict) else "",
)
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_cost_rates_outside_their_range_are_refused(entry, costs, match):
    weights, market = tiny_market()
    with pytest.raises(ValueError, match=match):
        ENTRY_POINTS[entry](weights, market, **costs)


@pytest.mark.parametrize(
    "fee, rule_fee", [(0.0, 0.0), (0.5, 0.4999)], ids=["free", "nearly-all-proceeds"]
)
def test_cost_rates_at_the_edges_of_their_range_are_charged(fee, rule_fee):
    weights, market = tiny_market()
    got = daily_return(weights, market, fee=fee, rule_fee=rule_fee)
    signal = weights.shift(1).dropna(how="all")
    arrays = {
        key: market[name].loc[signal.index].to_numpy()
        for key, name in [
            ("can_buy_arr", "can_buy_stock"),
            ("cant_sell_arr", "cant_sell_stock"),
            ("split_arr", "split_factor"),
            ("dividend_arr", "dividend_factor"),
            ("close_arr", "close_price"),
            ("prev_close_arr", "prev_close"),
            ("buy_price_arr", "buy_price"),
            ("sell_price_arr", "sell_price"),
        ]
    }
    cash = daily_cash(signal.to_numpy(), arrays, 1e6, fee, rule_fee, 200)
    np.testing.assert_allclose(got.to_numpy(), cash / 1e6, rtol=1e-12)


def _repeat_column(frame, times=1):
    return frame.iloc[:, [0] * (times + 1) + [1]]


def _repeat_row(frame):
    return frame.iloc[[0, 1, 1, 2, 3]]


def _many_repeated_columns(frame):
    codes = [f"{k:06d}" for k in range(7)]
    return pd.DataFrame(0.1, index=frame.index, columns=codes + codes)


@pytest.mark.parametrize(
    "where, change, match",
    [
        ("weights", _repeat_column, r"^{arg} has repeated stock codes: '000001' \(1 repeated\); "),
        ("weights", _repeat_row, r"^{arg} has repeated dates: '20240103' \(1 repeated\); "),
        (
            "weights",
            _many_repeated_columns,
            r"^{arg} has repeated stock codes: '000000', '000001', '000002', '000003', '000004', "
            r"\.\.\. \(7 repeated\)",
        ),
        ("close_price", _repeat_column, r"^close_price has repeated stock codes: '000001' "),
        ("buy_price", _repeat_row, r"^buy_price has repeated dates: '20240103' "),
    ],
    ids=["weight-stock", "weight-date", "first-five-of-many", "market-stock", "market-date"],
)
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_repeated_labels_are_refused_alike(entry, where, change, match):
    weights, market = tiny_market()
    if where == "weights":
        weights = change(weights)
    else:
        market[where] = change(market[where])
    arg = "signal_matrix" if entry == "calc_strategy_vwap_daily_return" else "strategy_matrix"
    with pytest.raises(ValueError, match=match.format(arg=arg)):
        ENTRY_POINTS[entry](weights, market)
