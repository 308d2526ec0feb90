"""Bringing the matrices a researcher passes onto the factor's grid.

The factor decides the rows and columns of every result; any other matrix (forward returns,
a universe mask, industries, exposures) is matched to it on normalised labels, so that
``20240105``, ``"2024-01-05"`` and a Timestamp name the same date, and ``"000001.SZ"`` and
``1`` the same stock.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from orvanta.backtest._labels import normalize_codes, normalize_dates


def require_frame(obj: object, what: str) -> pd.DataFrame:
    if not isinstance(obj, pd.DataFrame):
        raise TypeError(
            f"{what} must be a pandas DataFrame (dates x stock codes), not {type(obj).__name__}"
        )
    return obj


@dataclass(frozen=True)
class Grid:
    """The factor's rows and columns, in their normalised form."""

    dates: pd.Index
    codes: pd.Index

    @classmethod
    def of(cls, frame: pd.DataFrame, what: str) -> Grid:
        return cls(*_normalized_axes(frame, what))


def _normalized_axes(frame: pd.DataFrame, what: str) -> tuple[pd.Index, pd.Index]:
    try:
        dates: pd.Index = normalize_dates(frame.index, f"{what} dates")
    except (TypeError, ValueError, OverflowError):
        # Rows that are not dates (a plain range, say) are matched as they are.
        dates = frame.index
    codes = normalize_codes(frame.columns)
    for labels, kind in ((dates, "dates"), (codes, "stock codes")):
        if not labels.is_unique:
            repeated = labels[labels.duplicated()][:3].tolist()
            raise ValueError(f"{what} has repeated {kind}: {repeated!r}; hint: drop duplicates")
    return dates, codes


def align(other: pd.DataFrame, grid: Grid, what: str) -> pd.DataFrame:
    """`other` reindexed onto the grid (missing cells NaN); its values are then positional."""
    require_frame(other, what)
    return align_alike([other], grid, what)[0]


def align_alike(frames: list[pd.DataFrame], grid: Grid, what: str) -> list[pd.DataFrame]:
    """Frames labelled alike (one index and one set of columns) onto the grid: their labels
    are normalised once, which is most of the cost when they are on the grid already."""
    if not frames:
        return []
    dates, codes = _normalized_axes(frames[0], what)
    if dates.equals(grid.dates) and codes.equals(grid.codes):
        return list(frames)
    return [
        frame.set_axis(dates, axis=0)
        .set_axis(codes, axis=1)
        .reindex(index=grid.dates, columns=grid.codes)
        for frame in frames
    ]


def float_values(frame: pd.DataFrame, what: str) -> np.ndarray:
    """The frame's cells as a float64 array, missing values NaN; no copy when already so."""
    try:
        if all(dtype == np.float64 for dtype in frame.dtypes):
            return frame.to_numpy(dtype=np.float64, copy=False)
        return frame.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError) as exc:
        raise TypeError(
            f"{what} must hold numbers; hint: convert its columns with pd.to_numeric"
        ) from exc


def universe_mask(universe: pd.DataFrame | None, grid: Grid) -> np.ndarray | None:
    """The universe as a bool array on the grid: True (or a non-zero number) is inside;
    False, 0, NaN and cells the mask does not cover are outside."""
    if universe is None:
        return None
    aligned = align(universe, grid, "universe")
    try:
        values = aligned.to_numpy(dtype=np.float64, na_value=0.0)
    except (TypeError, ValueError) as exc:
        raise TypeError(
            "universe must hold booleans or 1.0/NaN; hint: pass market.universe('000852')"
        ) from exc
    return np.ascontiguousarray(values != 0.0)
