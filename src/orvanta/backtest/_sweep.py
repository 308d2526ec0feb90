"""Many backtests against one market in one call, on threads or on a Dask cluster."""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping, Sequence, Sized
from typing import Any

import pandas as pd

from orvanta.backtest._sweep_drive import drive
from orvanta.backtest._sweep_result import SweepError, SweepResult
from orvanta.backtest._sweep_task import check_backtest_options, prepare_market

_ON_ERROR = ("collect", "raise")


def sweep(
    strategies: Mapping[str, Any] | Iterable[tuple[str, Any]],
    market: Any,
    *,
    benchmark: str | None = "000852",
    workers: int | None = None,
    client: Any = None,
    on_error: str = "collect",
    progress: bool = True,
    **backtest_options: Any,
) -> SweepResult:
    """Backtest many strategies against one market.

    Each strategy's result is the one ``backtest(weights, market, benchmark=benchmark,
    strategy_name=name, **backtest_options)`` gives; the market is prepared once for all of
    them.

    Parameters
    ----------
    strategies : mapping or iterable of (name, weights) pairs
        Weights as :func:`backtest` takes them, under unique string names. An iterable (a
        generator, say) is consumed as the workers free up, so only a few strategies' weights
        are in memory at a time.
    market : Market or path
        The market, or the directory of a prepared-data store (opened memory-mapped; with a
        ``client``, every worker opens it itself, so it must be readable from the workers).
    benchmark : str or None, default "000852"
        The primary benchmark of every backtest ("000852" or "000852.XSHG"); None for a flat
        one.
    workers : int, optional
        Threads of the local pool; the machine's cores by default. Not used with ``client``.
    client : distributed.Client, optional
        Run each strategy as a task on this Dask cluster (needs ``pip install 'orvanta[dask]'``).
        A worker lost during the sweep costs only time: its tasks are computed again.
    on_error : {"collect", "raise"}, default "collect"
        "collect" records a failing strategy in ``SweepResult.errors`` (name -> message) and
        goes on; "raise" stops at the first failure and raises :class:`SweepError`, whose
        ``result`` holds everything computed until then.
    progress : bool, default True
        Show a progress bar over the strategies (only when standard error is a terminal).
    **backtest_options
        The other options of :func:`backtest` (``total_money``, ``fee``, ``rule_fee``,
        ``lot_size``, ``rolling_window``, ``record``), the same for every strategy.

    Returns
    -------
    SweepResult

    Raises
    ------
    TypeError
        A strategy that is not a (name, weights) pair, a name that is not a string, an option
        :func:`backtest` does not take, or a ``client`` that is not a ``distributed.Client``.
    ValueError
        A name given twice, ``workers`` below 1 or an unknown ``on_error``.
    ImportError
        ``client`` given without Dask installed.
    SweepError
        With ``on_error="raise"``, the first strategy that failed.

    Examples
    --------
    >>> result = sweep({"top10": w10, "top50": w50}, market)   # doctest: +SKIP
    >>> result.best(5)                                          # doctest: +SKIP
    """
    if on_error not in _ON_ERROR:
        raise ValueError(f"on_error must be 'collect' or 'raise', not {on_error!r}")
    options = check_backtest_options(benchmark, backtest_options)
    items = _named_strategies(strategies)
    runner = _runner(market, options, workers, client)
    try:
        with _progress_bar(strategies, progress) as bar:
            outcomes = drive(items, runner, stop_at_failure=on_error == "raise", progress=bar)
    finally:
        runner.close()
    results, errors = outcomes.in_order()
    result = SweepResult(results, errors, benchmark)
    if on_error == "raise" and outcomes.first_failure is not None:
        name = outcomes.first_failure
        failure = outcomes.failures[name]
        raise SweepError(
            f"strategy {name!r} failed: {failure.message} (the sweep stopped there; the "
            f"{len(results)} results computed are in this error's .result)",
            name,
            result,
        ) from failure.exception
    return result


def _runner(market: Any, options: dict[str, Any], workers: int | None, client: Any) -> Any:
    if client is not None:
        from orvanta.backtest._sweep_dask import DaskRunner

        return DaskRunner(client, market, options)
    from orvanta.backtest._sweep_threads import ThreadRunner

    return ThreadRunner(prepare_market(market, options), options, _thread_count(workers))


def _thread_count(workers: int | None) -> int:
    if workers is None:
        return os.cpu_count() or 1
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError(f"workers must be an int or None, not {type(workers).__name__}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    return workers


def _named_strategies(strategies: Any) -> Iterator[tuple[str, Any]]:
    """The (name, weights) pairs of ``strategies``, checked as they are drawn."""
    if isinstance(strategies, Mapping):
        pairs: Iterable[Any] = strategies.items()
    elif isinstance(strategies, (str, bytes, pd.DataFrame)) or not isinstance(strategies, Iterable):
        raise TypeError(
            "strategies must be a mapping of name -> weights or an iterable of "
            f"(name, weights) pairs, not {type(strategies).__name__}"
        )
    else:
        pairs = strategies
        if isinstance(strategies, Sequence):  # names of a list can be checked before any work
            _unique_names(_pair(i, item)[0] for i, item in enumerate(strategies))
    return _checked(pairs)


def _checked(pairs: Iterable[Any]) -> Iterator[tuple[str, Any]]:
    seen: set[str] = set()
    for position, item in enumerate(pairs):
        name, weights = _pair(position, item)
        _unique_names([name], seen)
        yield name, weights


def _pair(position: int, item: Any) -> tuple[str, Any]:
    if not isinstance(item, (tuple, list)) or len(item) != 2:
        raise TypeError(
            f"strategy #{position} must be a (name, weights) pair, not {type(item).__name__}"
        )
    name, weights = item
    if not isinstance(name, str):
        raise TypeError(f"strategy #{position}: the name must be a str, not {type(name).__name__}")
    return name, weights


def _unique_names(names: Iterable[str], seen: set[str] | None = None) -> None:
    seen = set() if seen is None else seen
    for name in names:
        if name in seen:
            raise ValueError(
                f"strategy name {name!r} is given twice; give each strategy its own name"
            )
        seen.add(name)


def _progress_bar(strategies: Any, progress: bool) -> Any:
    from tqdm import tqdm

    total = len(strategies) if isinstance(strategies, Sized) else None
    # disable=None: shown only when standard error is a terminal.
    return tqdm(total=total, desc="sweep", unit="strategy", disable=None if progress else True)
