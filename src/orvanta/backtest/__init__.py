"""Target-weight backtests of A-share strategies.

``Market`` holds what a backtest trades against (from a prepared-data store or from plain
matrices), ``backtest`` runs a weight matrix on it and returns a ``BacktestResult``. The
underscore modules hold the data preparation, the benchmark package download and the
engine itself.
"""

from orvanta.backtest._backtest import backtest
from orvanta.backtest._market import Market
from orvanta.backtest._result import BacktestResult
from orvanta.backtest._sweep import sweep
from orvanta.backtest._sweep_result import SweepError, SweepResult

__all__ = ["BacktestResult", "Market", "SweepError", "SweepResult", "backtest", "sweep"]
