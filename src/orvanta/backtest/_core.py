"""Helpers shared by the strategy backtest and the factor-group backtest.

``_build_market_arrays`` aligns the market matrices onto the traded days and stocks (native
code; see its docstring for the value of a missing flag) after bringing every date and code
label to one form, ``safe_sharpe`` is the one
annualised Sharpe ratio every report uses, and ``_with_datetime_index`` gives a table keyed
by trading-date labels a DatetimeIndex for calendar resampling.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd

from orvanta.backtest import _market_arrays
from orvanta.backtest._labels import LabelForms, normalize_dates

__all__ = ["_build_market_arrays", "_with_datetime_index", "safe_sharpe"]

# A spread this small next to the mean is rounding noise of a constant series, not risk.
_RELATIVE_SPREAD_FLOOR = 1e-12


def safe_sharpe(returns: object, periods: float = 252) -> float:
    """Annualised Sharpe ratio: mean / sample standard deviation * sqrt(periods).

    Non-finite values are ignored. NaN (never an exception, never a huge number) when fewer
    than two finite values remain or when they do not spread.
    """
    periods = float(periods)
    if not math.isfinite(periods) or periods <= 0:
        raise ValueError(f"periods must be a positive finite number, not {periods!r}")
    if isinstance(returns, (pd.Series, pd.DataFrame, pd.Index)):
        values = returns.to_numpy(dtype="float64", na_value=np.nan).ravel()
    else:
        values = np.asarray(returns, dtype="float64").ravel()
    values = values[np.isfinite(values)]
    if values.size < 2:
        return float("nan")
    mean = float(values.mean())
    if float(values.max()) == float(values.min()):
        return float("nan")
    std = float(values.std(ddof=1))
    if not math.isfinite(std) or std <= _RELATIVE_SPREAD_FLOOR * abs(mean):
        return float("nan")
    sharpe = mean / std * math.sqrt(periods)
    return sharpe if math.isfinite(sharpe) else float("nan")


# Argument names of the eight market matrices, in the order _build_market_arrays takes them.
_MARKET_ARGUMENTS = (
    "can_buy_stock",
    "cant_sell_stock",
    "split_factor",
    "dividend_factor",
    "close_price",
    "prev_close",
    "buy_price",
    "sell_price",
)


def _positions(have: pd.Index, wanted: pd.Index) -> np.ndarray:
    # get_indexer hashes; isin on text indexes walks the labels in Python.
    return (have if have.is_unique else have.unique()).get_indexer(wanted)


def _shares_a_label(wanted: pd.Index, have: pd.Index) -> bool:
    return len(wanted) == 0 or wanted.equals(have) or bool((_positions(have, wanted) >= 0).any())


def _relabelled(frame: Any, name: str, dates: pd.Index, stocks: pd.Index, forms: LabelForms) -> Any:
    if not isinstance(frame, pd.DataFrame) or frame.index.has_duplicates:
        return frame  # the native alignment names the wrong type or the repeated label
    rows = forms.dates(frame.index, f"{name} dates")
    cols = forms.codes(frame.columns)
    if not _shares_a_label(dates, rows):
        span = f"{rows.min():%Y-%m-%d}..{rows.max():%Y-%m-%d}" if len(rows) else "no dates"
        raise ValueError(
            f"{name} shares no date with the weights ({dates.min():%Y-%m-%d}.."
            f"{dates.max():%Y-%m-%d}; {name} has {span}); pass market data covering the "
            "backtest period"
        )
    if not _shares_a_label(stocks, cols):
        sample = ", ".join(map(str, stocks[:3]))
        raise ValueError(
            f"{name} shares no stock code with the weights (weights hold {sample}...); pass "
            "market data for the stocks the weights hold"
        )
    if rows is frame.index and cols is frame.columns:
        return frame
    return frame.set_axis(rows, axis=0).set_axis(cols, axis=1)


def _build_market_arrays(
    pnl_index: Any,
    columns: Any,
    can_buy_stock: Any,
    cant_sell_stock: Any,
    split_factor: Any,
    dividend_factor: Any,
    close_price: Any,
    prev_close: Any,
    buy_price: Any,
    sell_price: Any,
) -> dict[str, np.ndarray]:
    """Align the eight market matrices onto ``pnl_index`` x ``columns``.

    Date labels of every form (DatetimeIndex, ``int`` or text YYYYMMDD, ISO text, dates) and
    stock codes with or without exchange suffix or leading zeros are first brought to one
    form on both sides, so a matrix indexed by ``int`` dates lines up with weights indexed
    by text. Relabelling never copies the values: matrices that already hold the requested
    dates and stocks in a regular run come back as views. Returns a dict of n_days x n_stocks
    numpy arrays keyed "prev_close_arr", "can_buy_arr", "cant_sell_arr", "close_arr",
    "buy_price_arr", "sell_price_arr", "split_arr", "dividend_arr"; missing prices and
    factors are NaN, a missing flag means untradable (can_buy False, cant_sell True).

    Raises
    ------
    ValueError
        A matrix that shares no date or no stock code with the weights (naming it), or
        repeated dates or codes in a matrix.
    """
    forms = LabelForms()
    dates = forms.dates(pd.Index(pnl_index), "weight dates")
    stocks = forms.codes(pd.Index(columns))
    frames = (
        can_buy_stock,
        cant_sell_stock,
        split_factor,
        dividend_factor,
        close_price,
        prev_close,
        buy_price,
        sell_price,
    )
    aligned = [
        _relabelled(frame, name, dates, stocks, forms)
        for frame, name in zip(frames, _MARKET_ARGUMENTS, strict=True)
    ]
    return _market_arrays._build_market_arrays(dates, stocks, *aligned)


def _labels_in(labels: Any, other: Any, kind: str) -> Any:
    """Bool mask of ``labels`` whose normal form is among ``other``'s; None when all are.

    ``kind`` is "dates" or "codes". Lets the weights be restricted to the close matrix's
    dates and stocks whatever label form either side uses, keeping the weights' own labels.
    """
    forms = LabelForms()
    convert = forms.dates if kind == "dates" else forms.codes
    mask = _positions(convert(pd.Index(other)), convert(pd.Index(labels))) >= 0
    return None if mask.all() else mask


def _dates_like(dates: pd.DatetimeIndex, like: pd.Index) -> pd.Index | None:
    """``dates`` written in the label type of ``like`` (None when it is not recognised)."""
    if isinstance(like, pd.DatetimeIndex):
        return dates
    if pd.api.types.is_integer_dtype(like.dtype):
        return pd.Index(dates.strftime("%Y%m%d").astype("int64"))
    sample = like[0] if len(like) else None
    if isinstance(sample, str) and len(sample) == 8 and sample.isdigit():
        return pd.Index(dates.strftime("%Y%m%d"))
    if isinstance(sample, str) and len(sample) == 10 and sample[4] == "-":
        return pd.Index(dates.strftime("%Y-%m-%d"))
    return None


def _series_on(series: Any, labels: Any) -> Any:
    """``series`` relabelled in the date label type of ``labels`` when they differ.

    A benchmark indexed by "YYYYMMDD" text joins weights indexed by a DatetimeIndex (or
    ``int`` dates) this way, every entry kept. Same label types: ``series`` itself.
    """
    labels = pd.Index(labels)
    if not isinstance(series, pd.Series) or series.index.dtype == labels.dtype:
        return series
    have = normalize_dates(series.index, "benchmark dates")
    written = _dates_like(have, labels)
    if written is not None:
        return series.set_axis(written)
    # An unusual label type: keep the entries on the weights' own dates, under their labels.
    rows = _positions(normalize_dates(labels, "weight dates"), have)
    return series.iloc[rows >= 0].set_axis(labels.take(rows[rows >= 0]))


def _date_labels_to_datetime(index: pd.Index) -> pd.DatetimeIndex:
    return normalize_dates(index, "date labels")


def _with_datetime_index(frame: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``frame`` indexed by a DatetimeIndex.

    Labels may be ``YYYYMMDD`` strings or integers, ISO date strings, or dates/datetimes;
    an empty frame stays empty.
    """
    out = frame.copy()
    out.index = _date_labels_to_datetime(frame.index)
    return out
