"""Running a sweep's strategies on a pool of threads in this process.

The market is prepared once and shared by every thread; the backtest core lets go of the GIL
while it computes, so the threads run side by side.
"""

from __future__ import annotations

from collections.abc import Collection
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from typing import Any

from orvanta.backtest._sweep_task import Failure, run_strategy


class ThreadRunner:
    def __init__(self, prepared: Any, options: dict[str, Any], workers: int) -> None:
        self._prepared = prepared
        self._options = options
        self._pool = ThreadPoolExecutor(workers, thread_name_prefix="orvanta-sweep")
        # One strategy waiting per thread's worth of work keeps every thread busy while the
        # next weights are produced, and keeps at most this many weights alive.
        self.capacity = workers + 1

    def submit(self, name: str, weights: Any) -> Future:
        return self._pool.submit(run_strategy, weights, self._prepared, name, self._options)

    def wait(self, handles: Collection[Future]) -> Collection[Future]:
        return wait(handles, return_when=FIRST_COMPLETED).done

    def outcome(self, handle: Future) -> Any:
        try:
            return handle.result()
        except Exception as exc:  # only if run_strategy itself could not run
            return Failure.of(exc)

    def cancel(self, handles: Collection[Future]) -> Collection[Future]:
        return [future for future in handles if not future.cancel()]

    def close(self) -> None:
        self._pool.shutdown(wait=True, cancel_futures=True)
