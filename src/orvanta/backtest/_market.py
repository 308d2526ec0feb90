"""``Market``: the matrices a backtest trades against, with benchmarks, industries and
index-member masks, all labelled by a DatetimeIndex and six-digit codes."""

from __future__ import annotations

import re
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from orvanta.backtest import _market_math
from orvanta.backtest._labels import LabelForms
from orvanta.backtest._store import (
    BENCHMARK_DATASET_KEY,
    COMPONENT_KEY_PREFIX,
    PreparedDataStoreError,
)

__all__ = ["MARKET_DATASETS", "Market"]

# Argument of the backtest engine -> dataset key in a prepared-data store.
MARKET_DATASETS = {
    "can_buy_stock": "can_buy_stock",
    "cant_sell_stock": "cant_sell_stock",
    "split_factor": "rq_get_split",
    "dividend_factor": "rq_get_dividend",
    "close_price": "close_price",
    "prev_close": "prev_close",
    "buy_price": "buy_price",
    "sell_price": "sell_price",
}
INDUSTRY_DATASET = "industry_matrix"
_INDEX_CODE = re.compile(r"(\d{6})(?:\.[A-Za-z]+)?$")


def _index_name(name: str) -> str:
    """ "000852", "000852.XSHG" and "rq_index_components_new_000852.XSHG" all name 000852."""
    match = _INDEX_CODE.search(name.strip())
    return match.group(1) if match else name.strip()


class _Relabel(LabelForms):
    """Frames and series relabelled to normal labels without copying their values."""

    def frame(self, frame: Any, what: str) -> pd.DataFrame:
        if not isinstance(frame, pd.DataFrame):
            raise TypeError(f"{what} must be DataFrame, not {type(frame).__name__}")
        rows = self.dates(frame.index, f"{what} dates")
        cols = self.codes(frame.columns)
        for labels, kind in ((rows, "date"), (cols, "stock code")):
            if labels.has_duplicates:
                repeated = labels[labels.duplicated()][:3]
                raise ValueError(
                    f"{what} repeats the {kind} {', '.join(map(str, repeated))} once its labels "
                    "are in one form; keep one row or column per label"
                )
        if rows is not frame.index or cols is not frame.columns:
            frame = frame.set_axis(rows, axis=0).set_axis(cols, axis=1)
        if not rows.is_monotonic_increasing:
            frame = frame.sort_index()
        return frame

    def series(self, series: Any, what: str) -> pd.Series:
        if not isinstance(series, pd.Series):
            raise TypeError(f"{what} must be Series, not {type(series).__name__}")
        rows = self.dates(series.index, f"{what} dates")
        if rows is not series.index:
            series = series.set_axis(rows)
        return series if rows.is_monotonic_increasing else series.sort_index()


def _as_float(frame: pd.DataFrame, dates: pd.Index, codes: pd.Index) -> np.ndarray:
    if not (frame.index.equals(dates) and frame.columns.equals(codes)):
        frame = frame.reindex(index=dates, columns=codes)
    return frame.to_numpy(dtype="float64", na_value=np.nan, copy=False)


def _member_mask(frame: pd.DataFrame) -> pd.DataFrame:
    if all(dtype == np.bool_ for dtype in frame.dtypes):
        return frame
    return frame.notna() & frame.ne(0)


class Market:
    """The market a target-weight backtest trades in.

    Holds the eight matrices the engine takes, each dates x stock codes:

    - ``can_buy_stock`` (bool): True where the stock can be bought that day (False during a
      suspension or at the upper price limit);
    - ``cant_sell_stock`` (bool): True where the stock cannot be sold that day (suspension,
      lower price limit);
    - ``split_factor``: the ex-rights split factor of that day (NaN = no split);
    - ``dividend_factor``: the cash dividend per share credited that day (NaN = none);
    - ``close_price``, ``prev_close``: that day's close and the previous trading day's close;
    - ``buy_price``, ``sell_price``: the VWAP prices at which purchases and sales execute;

    plus the benchmarks' daily returns, an industry matrix and index-member masks when known.
    Every label is in one form: dates a ``DatetimeIndex``, codes six-digit strings. The
    trading calendar and the stock universe are those of ``close_price``.

    Build one with :meth:`from_store` or :meth:`from_matrices`.
    """

    def __init__(
        self,
        matrices: Mapping[str, pd.DataFrame],
        benchmark_dict: Mapping[str, pd.Series] | None = None,
        industry: pd.DataFrame | None = None,
        components: Mapping[str, pd.DataFrame] | None = None,
    ) -> None:
        relabel = _Relabel()
        missing = [name for name in MARKET_DATASETS if name not in matrices]
        if missing:
            raise ValueError(f"the market lacks the matrices {', '.join(missing)}")
        self._matrices = {name: relabel.frame(matrices[name], name) for name in MARKET_DATASETS}
        close = self._matrices["close_price"]
        self._dates = close.index
        self._codes = close.columns
        if benchmark_dict is not None and not isinstance(benchmark_dict, Mapping):
            raise TypeError(f"benchmark_dict must be dict, not {type(benchmark_dict).__name__}")
        self._benchmarks = {
            _index_name(str(name)): relabel.series(series, f"benchmark {name}")
            for name, series in (benchmark_dict or {}).items()
        }
        self._industry = None if industry is None else relabel.frame(industry, "industry")
        if components is not None and not isinstance(components, Mapping):
            raise TypeError(f"components must be dict, not {type(components).__name__}")
        self._components = {
            _index_name(str(name)): relabel.frame(mask, f"components {name}")
            for name, mask in (components or {}).items()
        }
        self._total_return: pd.DataFrame | None = None
        self._adjusted_close: pd.DataFrame | None = None

    @classmethod
    def from_matrices(
        cls,
        can_buy_stock: pd.DataFrame,
        cant_sell_stock: pd.DataFrame,
        split_factor: pd.DataFrame,
        dividend_factor: pd.DataFrame,
        close_price: pd.DataFrame,
        prev_close: pd.DataFrame,
        buy_price: pd.DataFrame,
        sell_price: pd.DataFrame,
        *,
        benchmark_dict: Mapping[str, pd.Series] | None = None,
        industry: pd.DataFrame | None = None,
        components: Mapping[str, pd.DataFrame] | None = None,
    ) -> Market:
        """A market from the eight engine matrices (see the class docstring).

        Labels may be in any usual form (``int`` or text YYYYMMDD, ISO text, dates; codes
        with ``.SZ``/``.SH``/``.BJ``/``.XSHE``/``.XSHG`` suffixes or lost leading zeros); they
        are brought to one form without copying the values.

        Parameters
        ----------
        benchmark_dict
            Benchmark short name ("000852") -> Series of its daily returns (ratios).
        industry
            Dates x codes industry codes.
        components
            Index name ("000852" or a component factor name) -> dates x codes member mask
            (True or 1.0 where the stock is a member).

        Raises
        ------
        TypeError
            A matrix that is not a DataFrame.
        ValueError
            A label that names no date, or a date or code repeated once labels are in one
            form.
        """
        return cls(
            {
                "can_buy_stock": can_buy_stock,
                "cant_sell_stock": cant_sell_stock,
                "split_factor": split_factor,
                "dividend_factor": dividend_factor,
                "close_price": close_price,
                "prev_close": prev_close,
                "buy_price": buy_price,
                "sell_price": sell_price,
            },
            benchmark_dict=benchmark_dict,
            industry=industry,
            components=components,
        )

    @classmethod
    def from_store(cls, store_dir: str | Path, start: Any = None, end: Any = None) -> Market:
        """A market read from a prepared-data store directory.

        The matrices are read-only memory-mapped views restricted to ``start <= date <=
        end`` (None: unbounded; ``int`` YYYYMMDD, "YYYYMMDD", ISO text or dates), so only
        the rows used are ever read from disk.

        Raises
        ------
        PreparedDataStoreError
            No store at ``store_dir``, or a store lacking one of the eight matrices.
        """
        from orvanta.backtest._prepare import BinaryPreparedDataStore

        directory = Path(store_dir).expanduser()
        if not (directory / "metadata.pkl").is_file():
            raise PreparedDataStoreError(
                f"no prepared-data store at {directory} (metadata.pkl not found)"
            )
        store = BinaryPreparedDataStore(directory)
        recorded = store.load_metadata().get("datasets", {})
        missing = [key for key in MARKET_DATASETS.values() if key not in recorded]
        if missing:
            raise PreparedDataStoreError(
                f"the store at {directory} lacks the datasets {', '.join(missing)}"
            )
        components = [key for key in recorded if key.startswith(COMPONENT_KEY_PREFIX)]
        optional = [k for k in (INDUSTRY_DATASET, BENCHMARK_DATASET_KEY) if k in recorded]
        keys = [*MARKET_DATASETS.values(), *optional, *components]
        data = store.load(start_date=start, end_date=end, keys=keys, mmap=True)["data"]
        return cls(
            {name: data[key] for name, key in MARKET_DATASETS.items()},
            benchmark_dict=data.get(BENCHMARK_DATASET_KEY),
            industry=data.get(INDUSTRY_DATASET),
            components={key[len(COMPONENT_KEY_PREFIX) :]: data[key] for key in components},
        )

    @property
    def dates(self) -> pd.DatetimeIndex:
        """The trading calendar: the dates of ``close_price``."""
        return self._dates  # type: ignore[return-value]

    @property
    def codes(self) -> pd.Index:
        """The stock universe: the six-digit codes of ``close_price``."""
        return self._codes

    @property
    def benchmark_dict(self) -> dict[str, pd.Series]:
        """Benchmark short name -> daily returns (ratios), indexed by date."""
        return dict(self._benchmarks)

    @property
    def industry(self) -> pd.DataFrame | None:
        """Dates x codes industry codes as stored, or None."""
        return self._industry

    @property
    def universes(self) -> list[str]:
        """Names of the indexes whose member masks the market holds, for :meth:`universe`."""
        return list(self._components)

    def universe(self, name: str) -> pd.DataFrame:
        """Bool member mask (dates x codes) of the index ``name`` ("000852", "000852.XSHG").

        Raises
        ------
        KeyError
            The market holds no member mask of that index (the message lists those it has).
        """
        key = _index_name(str(name))
        if key not in self._components:
            known = ", ".join(self._components) or "none"
            raise KeyError(f"no member mask of index {name} in this market (it has: {known})")
        mask = _member_mask(self._components[key])
        return mask.reindex(index=self._dates, columns=self._codes, fill_value=False)

    def matrices(self) -> dict[str, pd.DataFrame]:
        """The eight engine matrices by their engine argument names."""
        return dict(self._matrices)

    @property
    def total_return(self) -> pd.DataFrame:
        """Daily total return of one share held through each day (dates x codes, ratio).

        ``(close_price * split_factor + dividend_factor) / prev_close - 1``, with a missing
        split factor read as 1 and a missing dividend as 0: exactly what the engine credits
        a held share, over the previous close. NaN where the close is missing or the
        previous close is missing or not positive.
        """
        if self._total_return is None:
            m = self._matrices
            arrays = [
                _as_float(m[name], self._dates, self._codes)
                for name in ("close_price", "prev_close", "split_factor", "dividend_factor")
            ]
            values = _market_math.total_return(*arrays)
            self._total_return = pd.DataFrame(
                values, index=self._dates, columns=self._codes, copy=False
            )
        return self._total_return

    @property
    def adjusted_close(self) -> pd.DataFrame:
        """A total-return price index (dates x codes): equal to the close on a stock's first
        day with a close, then compounded by ``1 + total_return``; a day without a return
        carries the last level."""
        if self._adjusted_close is None:
            close = _as_float(self._matrices["close_price"], self._dates, self._codes)
            returns = self.total_return.to_numpy(copy=False)
            values = _market_math.total_return_index(close, returns)
            self._adjusted_close = pd.DataFrame(
                values, index=self._dates, columns=self._codes, copy=False
            )
        return self._adjusted_close

    def __repr__(self) -> str:
        if len(self._dates):
            span = f"{self._dates[0]:%Y-%m-%d}..{self._dates[-1]:%Y-%m-%d}"
        else:
            span = "no dates"
        parts = [f"{len(self._dates)} days {span} x {len(self._codes)} stocks"]
        if self._benchmarks:
            parts.append("benchmarks " + ", ".join(self._benchmarks))
        if self._components:
            parts.append("universes " + ", ".join(self._components))
        return f"Market({'; '.join(parts)})"
