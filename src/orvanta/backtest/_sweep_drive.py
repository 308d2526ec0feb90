"""Feeding a sweep's strategies to its workers, a bounded number at a time.

A runner (threads or a Dask cluster) computes one strategy per submission; this loop pulls
the next strategy only when fewer than ``runner.capacity`` are in flight, so a generator of
strategies is never held in memory whole, and it collects each outcome as it arrives.
"""

from __future__ import annotations

from collections.abc import Collection, Hashable, Iterable
from dataclasses import dataclass, field
from typing import Any, Protocol

from orvanta.backtest._sweep_task import Failure


class Runner(Protocol):
    capacity: int

    def submit(self, name: str, weights: Any) -> Hashable: ...

    def wait(self, handles: Collection[Hashable]) -> Collection[Hashable]:
        """Block until at least one handle is done; return the done ones."""

    def outcome(self, handle: Hashable) -> Any:
        """The result or :class:`Failure` of a done handle."""

    def cancel(self, handles: Collection[Hashable]) -> Collection[Hashable]:
        """Cancel what has not started; return the handles that will still finish."""


class Progress(Protocol):
    def update(self, n: int = 1) -> Any: ...


@dataclass
class Outcomes:
    """Every strategy's result or failure, in the order the strategies were given."""

    order: list[str] = field(default_factory=list)
    results: dict[str, Any] = field(default_factory=dict)
    failures: dict[str, Failure] = field(default_factory=dict)
    first_failure: str | None = None

    def in_order(self) -> tuple[dict[str, Any], dict[str, str]]:
        results = {name: self.results[name] for name in self.order if name in self.results}
        errors = {name: self.failures[name].message for name in self.order if name in self.failures}
        return results, errors


def drive(
    items: Iterable[tuple[str, Any]],
    runner: Runner,
    *,
    stop_at_failure: bool,
    progress: Progress,
) -> Outcomes:
    """Run every strategy of ``items`` on ``runner``; stop early at a failure if asked.

    On a stop (or an interrupt) nothing already computed is dropped: what has not started is
    cancelled and what is running is waited for and kept.
    """
    out = Outcomes()
    pending: dict[Hashable, str] = {}

    def collect(done: Collection[Hashable]) -> None:
        for handle in list(done):
            name = pending.pop(handle)
            outcome = runner.outcome(handle)
            if isinstance(outcome, Failure):
                out.failures[name] = outcome
                if out.first_failure is None:
                    out.first_failure = name
            else:
                out.results[name] = outcome
            progress.update()

    def stopping() -> bool:
        return stop_at_failure and out.first_failure is not None

    try:
        for name, weights in items:
            out.order.append(name)
            pending[runner.submit(name, weights)] = name
            del weights  # the runner holds the only reference from here on
            while len(pending) >= runner.capacity and not stopping():
                collect(runner.wait(pending))
            if stopping():
                break
        while pending and not stopping():
            collect(runner.wait(pending))
    finally:
        if pending:
            still_running = set(runner.cancel(list(pending)))
            for handle in [h for h in pending if h not in still_running]:
                del pending[handle]
            while pending:
                collect(runner.wait(pending))
    return out
