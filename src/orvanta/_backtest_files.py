"""A backtest from files: a weight matrix (CSV or Parquet) against a prepared-data store."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pandas as pd

from orvanta.backtest import BacktestResult, Market, backtest
from orvanta.backtest._labels import normalize_codes, normalize_dates
from orvanta.exceptions import QuantError

MAIN_CHART = "strategy_backtest.png"

_DATE_COLUMNS = ("date", "DataDate", "trade_date", "datetime")
WEIGHTS_SUFFIXES = (".csv", ".parquet", ".pq")


class InputError(QuantError):
    """An input file or directory that cannot be used, explained in one line."""


def _read_frame(path: Path) -> pd.DataFrame:
    if path.suffix.lower() in (".parquet", ".pq"):
        frame = pd.read_parquet(path)
        if isinstance(frame.index, pd.RangeIndex):
            date_column = next((c for c in _DATE_COLUMNS if c in frame.columns), None)
            if date_column is not None:
                frame = frame.set_index(date_column)
        return frame
    return pd.read_csv(path, index_col=0)


def read_weights(path: str | Path) -> pd.DataFrame:
    """Read a date x stock weight matrix, dates as a DatetimeIndex and codes as six digits.

    CSV: the first column holds the dates, the header the stock codes. Parquet: the index
    holds the dates, or a column named date, DataDate, trade_date or datetime.
    """
    path = Path(path)
    if not path.is_file():
        raise InputError(f"weights file not found: {path}")
    try:
        frame = _read_frame(path)
    except Exception as exc:  # pandas and pyarrow raise many kinds of parse errors
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise InputError(f"cannot read weights file {path}: {reason}") from exc
    if frame.empty:
        raise InputError(f"weights file {path} holds no weights")
    try:
        dates = normalize_dates(frame.index, "dates")
    except ValueError as exc:
        raise InputError(f"weights file {path}: the first column must hold dates ({exc})") from exc
    try:
        values = frame.apply(pd.to_numeric, errors="raise").astype("float64")
    except (TypeError, ValueError) as exc:
        raise InputError(f"weights file {path} holds a weight that is not a number") from exc
    values = values.set_axis(dates, axis=0).set_axis(normalize_codes(values.columns), axis=1)
    if values.index.has_duplicates:
        raise InputError(f"weights file {path} repeats a date")
    if values.columns.has_duplicates:
        raise InputError(f"weights file {path} repeats a stock code")
    return values.sort_index()


class WeightsFolder:
    """The weights files of a folder as ``(name, weights)`` pairs, each read when drawn.

    Every CSV or Parquet file directly in ``directory`` counts, in name order, named for its
    file name without the suffix; other files are ignored. Two files that would give the same
    name are refused. A file that cannot be read is skipped and recorded in ``unreadable``
    (name -> reason), so one bad file does not stop the others.
    """

    def __init__(self, directory: str | Path) -> None:
        self.unreadable: dict[str, str] = {}
        directory = Path(directory).expanduser()
        if not directory.is_dir():
            raise InputError(f"weights folder not found: {directory}")
        self.files: dict[str, Path] = {}
        for path in sorted(directory.iterdir()):
            if not path.is_file() or path.suffix.lower() not in WEIGHTS_SUFFIXES:
                continue
            if path.stem in self.files:
                raise InputError(
                    f"{self.files[path.stem].name} and {path.name} in {directory} would both "
                    f"be strategy {path.stem!r}; rename one of them"
                )
            self.files[path.stem] = path
        if not self.files:
            raise InputError(f"no CSV or Parquet weights file in {directory}")

    def __len__(self) -> int:
        return len(self.files)

    def __iter__(self) -> Iterator[tuple[str, pd.DataFrame]]:
        for name, path in self.files.items():
            try:
                weights = read_weights(path)
            except InputError as exc:
                self.unreadable[name] = exc.message
                continue
            yield name, weights


def require_store(store_dir: str | Path) -> Path:
    """``store_dir`` as a path, or an InputError when it holds no prepared-data store."""
    store_dir = Path(store_dir).expanduser()
    if not (store_dir / "metadata.pkl").is_file():
        raise InputError(f"no prepared-data store at {store_dir} (metadata.pkl not found)")
    return store_dir


def run_backtest(
    weights: pd.DataFrame, market: Market, out_dir: str | Path, **options: Any
) -> BacktestResult:
    """``backtest`` with both charts written into ``out_dir``; ``options`` go to it."""
    out = Path(out_dir).expanduser()
    out.mkdir(parents=True, exist_ok=True)
    return backtest(weights, market, plot_save_path=out / MAIN_CHART, **options)
