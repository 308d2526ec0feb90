"""One strategy of a sweep, run on a market prepared once: what every sweep worker calls."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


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


def run_strategy(weights: Any, prepared: Any, name: str, options: dict[str, Any]) -> Any:
    """The backtest result of ``weights`` on ``prepared``, or the :class:`Failure` it raised."""
    from orvanta.backtest._api import _run_prepared

    try:
        return _run_prepared(weights, prepared, strategy_name=name, **options)
    except Exception as exc:  # a strategy's fault is recorded, not fatal to the sweep
        return Failure.of(exc)
