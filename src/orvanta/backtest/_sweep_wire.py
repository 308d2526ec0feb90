"""Weights as they travel to a cluster's workers: only the held cells, when few are held.

A strategy holds a few hundred of thousands of stocks on a day, so most cells of its weight
matrix are NaN. Sending the positions and values of the held cells instead of the whole
matrix moves a fraction of the bytes through the scheduler; the worker rebuilds the very
same frame (same labels, same float64 values, NaN elsewhere).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

# Bytes a held cell costs on the wire (a position and a value) against 8 for a dense cell;
# below this share of held cells the held cells are the smaller message.
_HELD_SHARE_LIMIT = 0.4


@dataclass(frozen=True)
class HeldCells:
    index: pd.Index
    columns: pd.Index
    shape: tuple[int, int]
    positions: np.ndarray  # flat row-major positions of the non-NaN cells
    values: np.ndarray

    def frame(self) -> pd.DataFrame:
        values = np.full(self.shape, np.nan)
        values.reshape(-1)[self.positions] = self.values
        return pd.DataFrame(values, index=self.index, columns=self.columns, copy=False)


def pack(weights: Any) -> Any:
    """``weights`` as few bytes as possible: a :class:`HeldCells` or the object itself."""
    if not isinstance(weights, pd.DataFrame) or weights.size == 0:
        return weights
    if not all(dtype == np.float64 for dtype in weights.dtypes):
        return weights  # the backtest converts (or refuses) other types itself
    values = weights.to_numpy(copy=False)
    held = ~np.isnan(values)
    count = int(np.count_nonzero(held))
    if count > _HELD_SHARE_LIMIT * values.size:
        return weights
    positions = np.flatnonzero(held)
    if values.size < 2**31:
        positions = positions.astype(np.int32)
    return HeldCells(weights.index, weights.columns, values.shape, positions, values[held])


def unpack(weights: Any) -> Any:
    return weights.frame() if isinstance(weights, HeldCells) else weights
