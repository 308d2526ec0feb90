"""backtest(record=True): positions, trades and blocked trades that explain the returns."""

import numpy as np
import pandas as pd
import pytest
from reference_backtest import profit_from_record, record_market

from orvanta.backtest import Market, backtest

COSTS = dict(total_money=1e7, fee=0.0003, rule_fee=0.001, lot_size=100)


@pytest.fixture(scope="module")
def runs():
    signal, market = record_market(23, n_days=70, n_stocks=25)
    # The weights end before the market does, in rows without any weight: the backtest ends
    # at the last weighted row, and so must the record.
    weights = signal.iloc[:60].copy()
    weights.iloc[-3:] = np.nan
    mkt = Market.from_matrices(**market)
    plain = backtest(weights, mkt, benchmark=None, **COSTS)
    recorded = backtest(weights, mkt, benchmark=None, record=True, **COSTS)
    return market, plain, recorded


def test_recording_leaves_the_results_unchanged(runs):
    _, plain, recorded = runs
    pd.testing.assert_series_equal(recorded.returns, plain.returns, check_exact=True)
    assert recorded.stats.keys() == plain.stats.keys()
    for key, value in plain.stats.items():
        assert recorded.stats[key] == value or (np.isnan(value) and np.isnan(recorded.stats[key]))
    assert plain.positions is None and plain.trades is None and plain.blocked is None


def test_record_covers_the_result_days_and_explains_their_profit(runs):
    market, _, result = runs
    positions, trades, blocked = result.positions, result.trades, result.blocked
    pd.testing.assert_index_equal(positions.index, result.returns.index, check_names=False)
    last = result.returns.index[-1]
    assert trades["date"].max() <= last and blocked["date"].max() <= last
    assert len(trades) > 50 and len(blocked) > 0

    # The record speaks the result's labels: dates as Timestamps, six-digit codes.
    dated = {k: v.set_axis(pd.to_datetime(v.index, format="%Y%m%d")) for k, v in market.items()}
    profit = profit_from_record(
        {"positions": positions, "trades": trades, "blocked": blocked}, dated
    )
    np.testing.assert_allclose(profit, result.returns.to_numpy() * COSTS["total_money"], atol=1e-4)


def test_an_empty_run_records_empty_tables():
    signal, market = record_market(5, n_days=10, n_stocks=4)
    weights = signal.iloc[:1]  # one row: nothing is ever traded
    result = backtest(weights, Market.from_matrices(**market), benchmark=None, record=True)
    assert result.returns.empty
    assert result.positions.empty and result.trades.empty and result.blocked.empty
    assert list(result.trades.columns) == [
        "date",
        "code",
        "side",
        "shares",
        "price",
        "commission",
        "stamp_duty",
    ]
