"""Target weights as a researcher has them, made ready for the engine: labels in the market's
form, rows spread over the trading calendar, and checks for the usual slips."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from orvanta.backtest import _market_math
from orvanta.backtest._labels import normalize_codes, normalize_dates

__all__ = ["PERCENT_EXPOSURE", "prepare_weights"]

# A gross exposure above this is no leverage anyone runs: the weights are in percent.
PERCENT_EXPOSURE = 10.0
# Gross exposure up to 1 plus rounding noise counts as fully invested, not leveraged.
_FULLY_INVESTED = 1.0 + 1e-9
_SHOWN = 5


def _sample(labels: pd.Index) -> str:
    shown = ", ".join(map(str, labels[:_SHOWN]))
    return shown + (", ..." if len(labels) > _SHOWN else "")


def _day(label: pd.Timestamp) -> str:
    return f"{label:%Y-%m-%d}"


def _relabelled(weights: pd.DataFrame) -> pd.DataFrame:
    dates = normalize_dates(weights.index, "weights dates")
    codes = normalize_codes(weights.columns)
    if dates.has_duplicates:
        raise ValueError(
            f"weights repeat the dates {_sample(dates[dates.duplicated()].strftime('%Y-%m-%d'))}"
            "; keep one row per date"
        )
    if codes.has_duplicates:
        repeated = codes[codes.duplicated()].unique()
        raise ValueError(
            f"weights repeat the stock codes {_sample(repeated)} once exchange suffixes and "
            "leading zeros are made uniform (e.g. 000001.XSHE and 000001.SZ are one stock); "
            "keep one column per stock"
        )
    if dates is not weights.index or codes is not weights.columns:
        weights = weights.set_axis(dates, axis=0).set_axis(codes, axis=1)
    if not all(dtype == np.float64 for dtype in weights.dtypes):
        try:
            weights = weights.astype("float64")
        except (TypeError, ValueError) as exc:
            raise ValueError(f"weights must be numbers: {exc}") from None
    return weights if dates.is_monotonic_increasing else weights.sort_index()


def _known_codes(weights: pd.DataFrame, codes: pd.Index) -> pd.DataFrame:
    # get_indexer hashes; isin on text indexes walks the labels in Python.
    known = codes.get_indexer(weights.columns) >= 0
    if known.all():
        return weights
    if not known.any():
        raise ValueError(
            f"none of the {weights.shape[1]} stock codes of the weights "
            f"({_sample(weights.columns)}) is in the market; codes are six digits, "
            "with or without an exchange suffix"
        )
    unknown = weights.columns[~known]
    warnings.warn(
        f"{len(unknown)} of the {weights.shape[1]} stock codes of the weights are not in the "
        f"market and are left out: {_sample(unknown)}",
        UserWarning,
        stacklevel=3,
    )
    return weights.loc[:, known]


def _check_exposure(weights: pd.DataFrame) -> None:
    values = weights.to_numpy(dtype="float64", copy=False)
    gross = _market_math.row_gross_exposure(values)
    if not len(gross):
        return
    worst = int(np.argmax(gross))
    if gross[worst] > PERCENT_EXPOSURE:
        raise ValueError(
            f"the weights look like percent: on {_day(weights.index[worst])} their absolute "
            f"values add up to {gross[worst]:g}; weights are fractions of total_money "
            "(0.05 holds 5 %), so divide them by 100"
        )
    over = gross > _FULLY_INVESTED
    if over.any():
        days = weights.index[over].strftime("%Y-%m-%d")
        warnings.warn(
            f"on {int(over.sum())} dates the weights' gross exposure exceeds 1 (largest "
            f"{gross[worst]:.4g} on {_day(weights.index[worst])}; dates {_sample(days)}): the "
            "portfolio is leveraged against total_money",
            UserWarning,
            stacklevel=3,
        )


def _on_calendar(weights: pd.DataFrame, calendar: pd.DatetimeIndex) -> pd.DataFrame:
    first, last = weights.index[0], weights.index[-1]
    span = calendar[(calendar >= first) & (calendar <= last)]
    if span.empty:
        known = f"{_day(calendar[0])}..{_day(calendar[-1])}" if len(calendar) else "no dates"
        raise ValueError(
            f"no date of the weights ({_day(first)}..{_day(last)}) is a trading day of the "
            f"market ({known}); give weights inside the market's period"
        )
    if weights.index.equals(span):
        return weights
    # Each given row holds until the next one: a trading day takes the latest row dated on
    # or before it, NaN cells included (NaN = not held from that row on).
    return weights.reindex(span, method="ffill")


def prepare_weights(weights: object, codes: pd.Index, calendar: pd.DatetimeIndex) -> pd.DataFrame:
    """``weights`` labelled like the market and given for every trading day they span.

    Dates of any form become a DatetimeIndex and codes six-digit strings; codes the market
    lacks are left out with one UserWarning; rows given on some trading days only are spread
    over the calendar, each holding until the next. Frames that need none of this come back
    as they are, without a copy.

    Raises
    ------
    TypeError
        ``weights`` is not a DataFrame.
    ValueError
        Repeated dates or codes, non-numeric weights, no code or no date in the market, or
        weights in percent.
    """
    if not isinstance(weights, pd.DataFrame):
        raise TypeError(f"weights must be DataFrame, not {type(weights).__name__}")
    if weights.empty:
        raise ValueError("weights hold no rows or no columns; give dates x stock codes")
    frame = _known_codes(_relabelled(weights), codes)
    _check_exposure(frame)
    return _on_calendar(frame, calendar)
