"""One strategy of a sweep, run on a market prepared once: what every sweep worker calls."""

from __future__ import annotations

import inspect
import os
from dataclasses import dataclass, field
from typing import Any

# Options of backtest() a sweep does not pass on: each strategy is named by its key, and
# the sweep draws one chart of the best strategies instead of two per strategy.
_NOT_PER_SWEEP = {
    "strategy_name": "each backtest is named after its strategy",
    "plot_save_path": "a sweep draws no chart per strategy; use SweepResult.plot",
    "plot_image_kind": "a sweep draws no chart per strategy; use SweepResult.plot",
}


@dataclass(frozen=True)
class Failure:
    """A strategy that raised: the error's type and message (and, in-process, the error)."""

    message: str
    exception: BaseException | None = field(default=None, compare=False, repr=False)

    @classmethod
    def of(cls, exc: BaseException, keep: bool = True) -> Failure:
        text = str(exc).strip()
        message = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
        return cls(message, exc if keep else None)


def check_backtest_options(benchmark: Any, options: dict[str, Any]) -> dict[str, Any]:
    """The options of every backtest of a sweep, refusing what backtest() would not take."""
    from orvanta.backtest._backtest import backtest

    for name in options:
        if name in _NOT_PER_SWEEP:
            raise TypeError(f"sweep() does not take {name}: {_NOT_PER_SWEEP[name]}")
    accepted = set(inspect.signature(backtest).parameters) - {"weights", "market"}
    unknown = sorted(set(options) - accepted)
    if unknown:
        known = ", ".join(sorted(accepted - set(_NOT_PER_SWEEP)))
        raise TypeError(
            f"sweep() got options backtest() does not take: {', '.join(unknown)}; it takes {known}"
        )
    return {"benchmark": benchmark, **options, "plot_image_kind": None}


def prepare_market(market: Any, options: dict[str, Any]) -> Any:
    """The market (a Market or a store directory) prepared for every backtest of a sweep."""
    from orvanta.backtest._backtest import _prepare_market
    from orvanta.backtest._market import Market

    if isinstance(market, (str, os.PathLike)):
        market = Market.from_store(market)
    elif not isinstance(market, Market):
        raise TypeError(
            f"market must be a Market or a store directory, not {type(market).__name__}"
        )
    return _prepare_market(market, options["benchmark"])


def run_strategy(weights: Any, prepared: Any, name: str, options: dict[str, Any]) -> Any:
    """The backtest result of ``weights`` on ``prepared``, or the :class:`Failure` it raised."""
    from orvanta.backtest._backtest import _run_prepared

    run_options = {key: value for key, value in options.items() if key != "benchmark"}
    try:
        return _run_prepared(weights, prepared, strategy_name=name, **run_options)
    except Exception as exc:  # a strategy's fault is recorded, not fatal to the sweep
        return Failure.of(exc)
