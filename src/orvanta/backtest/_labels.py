"""The one place where date and stock-code labels of every usual form become one form.

Dates become a ``DatetimeIndex`` at midnight; stock codes become six-digit strings. A
researcher's matrices arrive indexed by ``int`` YYYYMMDD, "YYYYMMDD" or ISO text, dates or
timestamps, with codes such as "000001.XSHE", "600000.SH" or ``1`` (a spreadsheet dropped the
zeros); everything inside the backtest works on the normal form.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any

import numpy as np
import pandas as pd

__all__ = [
    "CODE_SUFFIXES",
    "LabelForms",
    "codes_are_normal",
    "dates_are_normal",
    "normalize_codes",
    "normalize_dates",
]

# Exchange suffixes in both the short (SZ/SH/BJ) and the long (XSHE/XSHG) spelling.
CODE_SUFFIXES = ("SZ", "SH", "BJ", "XSHE", "XSHG")
_SUFFIXED = re.compile(r"^(\d{1,6})(?:\.0)?(?:\.(?:" + "|".join(CODE_SUFFIXES) + r"))?$", re.I)
_YYYYMMDD = re.compile(r"^\d{8}(?:\.0)?$")


def dates_are_normal(index: pd.Index) -> bool:
    """True when ``index`` is already a tz-naive nanosecond DatetimeIndex of midnights."""
    if not isinstance(index, pd.DatetimeIndex) or index.tz is not None or index.unit != "ns":
        return False
    return bool(len(index) == 0 or (index == index.normalize()).all())


def codes_are_normal(index: pd.Index) -> bool:
    """True when every label of ``index`` is a six-digit string."""
    if pd.api.types.is_numeric_dtype(index.dtype) or isinstance(index, pd.DatetimeIndex):
        return False
    if isinstance(index.dtype, pd.StringDtype):
        # Vectorised: iterating an Arrow-backed index label by label is slow.
        return bool(index.notna().all() and np.asarray(index.str.fullmatch(r"\d{6}")).all())
    return all(isinstance(label, str) and len(label) == 6 and label.isdigit() for label in index)


def _days(parsed: pd.DatetimeIndex, name: object) -> pd.DatetimeIndex:
    if parsed.tz is not None:
        parsed = parsed.tz_localize(None)
    return pd.DatetimeIndex(parsed.normalize().as_unit("ns"), name=name)


def _date_from_text(text: str) -> pd.Timestamp:
    text = text.strip()
    if _YYYYMMDD.match(text):
        return pd.Timestamp(_dt.datetime.strptime(text[:8], "%Y%m%d"))
    return pd.Timestamp(text)


def _one_date(label: object) -> pd.Timestamp:
    if isinstance(label, bool) or label is None or label is pd.NaT:
        raise ValueError(f"{label!r} is not a date")
    if isinstance(label, (int, np.integer)):
        return _date_from_text(str(int(label)))
    if isinstance(label, (float, np.floating)):
        if not np.isfinite(label) or float(label) != int(label):
            raise ValueError(f"{label!r} is not a date")
        return _date_from_text(str(int(label)))
    if isinstance(label, str):
        return _date_from_text(label)
    if isinstance(label, (_dt.date, np.datetime64, pd.Timestamp)):
        return pd.Timestamp(label)
    raise TypeError(f"{type(label).__name__} {label!r} is not a date")


def normalize_dates(index: pd.Index | object, what: str = "dates") -> pd.DatetimeIndex:
    """Date labels as a tz-naive ``DatetimeIndex`` of days (time of day dropped).

    Takes a DatetimeIndex (a time zone is dropped, the local date kept), ``int`` or float
    YYYYMMDD, "YYYYMMDD", ISO text ("2024-01-02", "2024-01-02 15:00"), ``date``, ``datetime``,
    numpy ``datetime64`` or pandas ``Timestamp`` labels, mixed freely. The index name is kept.

    Raises
    ------
    ValueError
        A label that names no date (``what`` says where it was found).
    """
    index = index if isinstance(index, pd.Index) else pd.Index(index)
    if dates_are_normal(index):
        return index  # type: ignore[return-value]
    if isinstance(index, pd.DatetimeIndex):
        return _days(index, index.name)
    if len(index) == 0:
        return pd.DatetimeIndex([], dtype="datetime64[ns]", name=index.name)
    if pd.api.types.is_integer_dtype(index.dtype):
        text = index.astype("int64").astype(str)
        try:
            parsed = pd.to_datetime(text, format="%Y%m%d")
        except ValueError as exc:
            raise ValueError(f"{what}: {exc}; expected YYYYMMDD integers") from None
        return _days(pd.DatetimeIndex(parsed), index.name)
    all_text = isinstance(index.dtype, pd.StringDtype) and bool(index.notna().all())
    if all_text or all(isinstance(label, str) for label in index):
        for form in ("%Y%m%d", "ISO8601"):
            try:
                return _days(pd.DatetimeIndex(pd.to_datetime(index, format=form)), index.name)
            except (TypeError, ValueError):
                pass
    try:
        stamps = [_one_date(label) for label in index]
    except (TypeError, ValueError) as exc:
        raise ValueError(
            f"{what} hold a label that is not a date ({exc}); use dates, YYYYMMDD integers "
            "or text, or ISO text such as 2024-01-02"
        ) from None
    return _days(pd.DatetimeIndex(stamps), index.name)


def _one_code(label: object) -> str:
    if isinstance(label, (int, np.integer)) and not isinstance(label, bool):
        value = int(label)
        return f"{value:06d}" if 0 <= value < 1_000_000 else str(value)
    if isinstance(label, (float, np.floating)) and np.isfinite(label) and label == int(label):
        return _one_code(int(label))
    text = str(label).strip()
    match = _SUFFIXED.match(text)
    return match.group(1).zfill(6) if match else text


def normalize_codes(index: pd.Index | object) -> pd.Index:
    """Stock-code labels as six-digit strings.

    "000001.XSHE", "000001.SZ", "600000.XSHG", "600000.SH", "830799.BJ" (any letter case),
    ``1``, ``1.0`` and "1" all become their six digits ("000001"). Labels that are no stock
    code (for example "cash") are kept as text. The index name is kept.
    """
    index = index if isinstance(index, pd.Index) else pd.Index(index)
    if codes_are_normal(index):
        return index
    return pd.Index([_one_code(label) for label in index], dtype=object, name=index.name)


class LabelForms:
    """Normal forms of the label indexes met so far.

    The matrices of a store or a market usually share one date index and one code index, so
    each distinct index is converted once and later frames only compare equal to it.
    """

    def __init__(self) -> None:
        self._seen: list[tuple[pd.Index, pd.Index]] = []

    def _cached(self, labels: pd.Index, convert: Any) -> pd.Index:
        for raw, normal in self._seen:
            if raw is labels or (len(raw) == len(labels) and raw.equals(labels)):
                return normal
        normal = convert(labels)
        self._seen.append((labels, normal))
        return normal

    def dates(self, labels: pd.Index, what: str = "dates") -> pd.DatetimeIndex:
        """:func:`normalize_dates` of ``labels``, converted once per distinct index."""
        return self._cached(labels, lambda ix: normalize_dates(ix, what))  # type: ignore[return-value]

    def codes(self, labels: pd.Index) -> pd.Index:
        """:func:`normalize_codes` of ``labels``, converted once per distinct index."""
        return self._cached(labels, normalize_codes)
