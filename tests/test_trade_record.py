"""The record of a backtest (positions, trades, blocked trades) against its daily returns.

Each check recomputes from the record and the market alone, in plain numpy/pandas, what the
engine reported: the record must explain every day's profit to the cent.
"""

import numpy as np
import pandas as pd
import pytest
from reference_backtest import MARKET_ARGS, grid, profit_from_record, record_market

from orvanta.backtest import _vantor

COSTS = dict(total_money=1e7, fee=0.0003, rule_fee=0.001, lot_size=100)


@pytest.fixture(scope="module")
def recorded():
    signal, market = record_market(11)
    returns, record = _vantor._calc_strategy_vwap_daily_record(signal, **market, **COSTS)
    return signal, market, returns, record


def test_fixture_covers_every_kind_of_event(recorded):
    _, market, _, record = recorded
    trades, blocked = record["trades"], record["blocked"]
    split_days = market["split_factor"].stack().dropna().index
    sells = trades[trades["side"] == "sell"]
    assert set(trades["side"]) == {"buy", "sell"} and set(blocked["side"]) == {"buy", "sell"}
    assert any((d, c) in split_days for d, c in zip(sells["date"], sells["code"], strict=True))
    assert trades["price"].isna().any()  # a trade at a missing price
    assert (record["positions"].to_numpy() < 0).any()  # short positions too


def test_returns_are_identical_to_the_plain_walk(recorded):
    signal, market, returns, _ = recorded
    plain = _vantor.calc_strategy_vwap_daily_return(signal, **market, **COSTS)
    pd.testing.assert_series_equal(returns, plain, check_exact=True)


def test_trades_change_positions_exactly(recorded):
    _, _, returns, record = recorded
    positions, trades = record["positions"], record["trades"]
    signed = np.where(trades["side"] == "buy", trades["shares"], -trades["shares"])
    change = grid(trades, signed, positions.index, positions.columns)
    held = positions.to_numpy()
    before = np.vstack([np.zeros(held.shape[1]), held[:-1]])
    np.testing.assert_array_equal(held, before + change)
    pd.testing.assert_index_equal(positions.index, returns.index)
    assert (trades["shares"] > 0).all() and (record["blocked"]["shares"] > 0).all()


def test_fees_follow_the_side(recorded):
    trades = recorded[3]["trades"]
    notional = trades["shares"] * trades["price"]
    is_sell = trades["side"] == "sell"
    np.testing.assert_allclose(trades["commission"], notional * COSTS["fee"], rtol=1e-12)
    np.testing.assert_allclose(
        trades["stamp_duty"], np.where(is_sell, notional * COSTS["rule_fee"], 0.0), rtol=1e-12
    )


def test_each_days_profit_is_recomputed_from_the_record(recorded):
    _, market, returns, record = recorded
    profit = profit_from_record(record, market)
    np.testing.assert_allclose(profit, returns.to_numpy() * COSTS["total_money"], atol=1e-4)
    assert np.abs(profit).max() > 1e4  # the run actually makes and loses money


def test_blocked_are_exactly_the_wanted_trades_the_market_refused(recorded):
    signal, market, returns, record = recorded
    positions, trades, blocked = record["positions"], record["trades"], record["blocked"]
    days, codes = positions.index, positions.columns
    money, lot = COSTS["total_money"], COSTS["lot_size"]

    # Target shares from the weights of the previous date, sized at the previous close.
    weights = signal.shift(1).loc[days].to_numpy()
    prev = market["prev_close"].loc[days].to_numpy()
    ok = np.isfinite(weights) & np.isfinite(prev) & (prev > 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        target = np.where(ok, np.floor(money * weights / (prev * lot)) * lot, 0.0)
    held_before = np.vstack([np.zeros(len(codes)), positions.to_numpy()[:-1]])
    wanted = target - held_before
    can_buy = market["can_buy_stock"].loc[days].to_numpy()
    cant_sell = market["cant_sell_stock"].loc[days].to_numpy()

    def rows(mask, side, shares):
        d, c = np.nonzero(mask)
        return {(days[i], codes[j], side, shares[i, j]) for i, j in zip(d, c, strict=True)}

    expected_blocked = rows((wanted > 0) & ~can_buy, "buy", wanted) | rows(
        (wanted < 0) & cant_sell, "sell", -wanted
    )
    expected_trades = rows((wanted > 0) & can_buy, "buy", wanted) | rows(
        (wanted < 0) & ~cant_sell, "sell", -wanted
    )

    def as_set(table):
        cols = ["date", "code", "side", "shares"]
        return set(table[cols].astype({"side": str}).itertuples(index=False, name=None))

    assert as_set(blocked) == expected_blocked
    assert as_set(trades) == expected_trades
    assert len(trades) == len(expected_trades) and len(blocked) == len(expected_blocked)


def test_rows_come_in_date_then_column_order(recorded):
    _, _, _, record = recorded
    codes = record["positions"].columns
    for table in (record["trades"], record["blocked"]):
        key = pd.DataFrame({"d": table["date"], "c": codes.get_indexer(table["code"])})
        assert key.equals(key.sort_values(["d", "c"], kind="stable").reset_index(drop=True))


def test_memory_order_gives_the_same_record(recorded):
    _, _, returns, record = recorded
    signal_f, market_f = record_market(11, fortran=True)
    assert signal_f.to_numpy().flags.f_contiguous
    returns_f, record_f = _vantor._calc_strategy_vwap_daily_record(signal_f, **market_f, **COSTS)
    pd.testing.assert_series_equal(returns_f, returns, check_exact=True)
    for name in ("positions", "trades", "blocked"):
        pd.testing.assert_frame_equal(record_f[name], record[name], check_exact=True)


@pytest.mark.parametrize(
    "weights",
    [pd.DataFrame({"000001": [0.5]}, index=["20240102"]), pd.DataFrame({"000001": [np.nan] * 3})],
    ids=["one-row", "no-weight"],
)
def test_no_trading_day_gives_empty_tables(weights):
    market = {k: pd.DataFrame({"000001": [1.0]}, index=["20240102"]) for k in MARKET_ARGS}
    returns, record = _vantor._calc_strategy_vwap_daily_record(weights, **market)
    assert returns.empty and returns.dtype == np.float64
    assert record["positions"].empty and list(record["positions"].columns) == ["000001"]
    assert list(record["trades"].columns) == [
        "date",
        "code",
        "side",
        "shares",
        "price",
        "commission",
        "stamp_duty",
    ]
    assert list(record["blocked"].columns) == ["date", "code", "side", "shares"]
    assert record["trades"].empty and record["blocked"].empty


def test_arguments_are_checked_as_for_the_plain_walk():
    signal, market = record_market(3, n_days=5, n_stocks=3)
    with pytest.raises(ValueError, match="lot_size"):
        _vantor._calc_strategy_vwap_daily_record(signal, **market, lot_size=0)
