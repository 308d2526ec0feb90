"""orvanta: quant data service client and A-share target-weight backtester.

Backtests: ``from orvanta.backtest import Market, backtest`` (``orvanta.backtest`` is the
subpackage, so the function is not re-exported here under the same name).
"""

from orvanta.backtest import BacktestResult, Market
from orvanta.exceptions import NetworkError, QuantError
from orvanta.singleton import get_instance, init

__all__ = ["BacktestResult", "Market", "NetworkError", "QuantError", "get_instance", "init"]
__version__ = "0.1.0"
