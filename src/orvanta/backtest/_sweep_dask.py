"""Running a sweep's strategies as tasks on a Dask cluster (the ``dask`` extra).

The market reaches the workers once: either prepared here and scattered to every worker
before the first task, or, when it is given as a store directory, opened memory-mapped by
each worker process itself on its first task and kept for the next ones. Each strategy is one
task carrying its weights (only their held cells when few are held); a task lost with its
worker is computed again by the scheduler from what it carries.
"""

from __future__ import annotations

import os
import threading
import uuid
import warnings
from collections.abc import Collection
from pathlib import Path
from types import ModuleType
from typing import Any

from orvanta.backtest._store import METADATA_FILE
from orvanta.backtest._sweep_task import Failure, prepare_market, run_strategy
from orvanta.backtest._sweep_wire import pack, unpack

# A task that raised in a way the strategy cannot explain (a lost dependency, a worker that
# died while sending its result) is tried again this many times.
TASK_RETRIES = 2

EXTRA_HINT = "pip install 'orvanta[dask]'"


def require_distributed() -> ModuleType:
    """The ``distributed`` package, or an ImportError saying which extra to install."""
    try:
        import distributed
    except ImportError as exc:
        raise ImportError(
            "sweep(client=...) runs the strategies on a Dask cluster, but Dask's distributed "
            f"scheduler is not installed; install the extra with: {EXTRA_HINT}"
        ) from exc
    return distributed


def is_store_path(market: Any) -> bool:
    return isinstance(market, (str, os.PathLike))


# Worker side: the prepared market of a store directory, per worker process.
_store_lock = threading.Lock()
_store_prepared: dict[tuple[Any, ...], Any] = {}


def _store_version(directory: str) -> tuple[int, int, int]:
    """Changes whenever the store is written: every write renames a new metadata file in."""
    try:
        meta = os.stat(os.path.join(directory, METADATA_FILE))
    except OSError:
        return (0, 0, 0)  # no store there: opening it below says so
    return (meta.st_ino, meta.st_mtime_ns, meta.st_size)


def _prepared_from_store(directory: str, options: dict[str, Any]) -> Any:
    # A worker outlives a sweep; a store rewritten since it was opened is opened afresh.
    key = (directory, _store_version(directory), repr(sorted(options.items())))
    with _store_lock:  # a worker's threads share one copy, opened by the first of them
        if key not in _store_prepared:
            _store_prepared.clear()  # one store at a time: a new sweep replaces the last
            _store_prepared[key] = prepare_market(directory, options)
        return _store_prepared[key]


def run_on_store(weights: Any, directory: str, name: str, options: dict[str, Any]) -> Any:
    try:
        prepared = _prepared_from_store(directory, options)
    except Exception as exc:
        return Failure.of(exc, keep=False)
    return run_on_prepared(weights, prepared, name, options)


def run_on_prepared(weights: Any, prepared: Any, name: str, options: dict[str, Any]) -> Any:
    outcome = run_strategy(unpack(weights), prepared, name, options)
    if isinstance(outcome, Failure):
        return Failure(outcome.message)  # the exception itself may not pickle
    return outcome


class DaskRunner:
    def __init__(self, client: Any, market: Any, options: dict[str, Any]) -> None:
        distributed = require_distributed()
        if not isinstance(client, distributed.Client):
            raise TypeError(f"client must be a distributed.Client, not {type(client).__name__}")
        self._client = client
        self._wait = distributed.wait
        self._options = options
        self._tag = f"orvanta-sweep-{uuid.uuid4().hex[:12]}"
        self._count = 0
        self._scattered = None
        if is_store_path(market):
            self._task = run_on_store
            self._market: Any = str(Path(market).expanduser().absolute())
        else:
            self._task = run_on_prepared
            # A list, so that a mapping is sent as one object rather than as many.
            [self._scattered] = client.scatter(
                [prepare_market(market, options)], broadcast=True, hash=False
            )
            self._market = self._scattered
        threads = sum(client.nthreads().values())
        self.capacity = max(2, 2 * threads)

    def submit(self, name: str, weights: Any) -> Any:
        self._count += 1
        with warnings.catch_warnings():
            # The weights travel inside the task on purpose: the scheduler can then compute
            # the task again when the worker that ran it is lost.
            warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
            return self._client.submit(
                self._task,
                pack(weights),
                self._market,
                name,
                self._options,
                key=f"{self._tag}-{self._count}",
                retries=TASK_RETRIES,
                pure=False,
            )

    def wait(self, handles: Collection[Any]) -> Collection[Any]:
        return self._wait(list(handles), return_when="FIRST_COMPLETED").done

    def outcome(self, handle: Any) -> Any:
        try:
            return handle.result()
        except Exception as exc:  # the cluster gave up on the task (workers lost too often)
            return Failure.of(exc, keep=False)

    def cancel(self, handles: Collection[Any]) -> Collection[Any]:
        done = [future for future in handles if future.done()]
        rest = [future for future in handles if not future.done()]
        if rest:
            self._client.cancel(rest)
        return done

    def close(self) -> None:
        if self._scattered is not None:
            self._client.cancel([self._scattered])
            self._scattered = None
