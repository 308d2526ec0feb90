"""The factor argument every research function starts from."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from orvanta.research._align import Grid, float_values, require_frame, universe_mask


@dataclass(frozen=True)
class Factor:
    """A factor matrix checked once: its frame, normalised grid, float64 cells and the
    universe mask on the same grid (None for every cell)."""

    frame: pd.DataFrame
    grid: Grid
    values: np.ndarray
    universe: np.ndarray | None

    @classmethod
    def of(cls, f: object, universe: pd.DataFrame | None = None, what: str = "f") -> Factor:
        frame = require_frame(f, what)
        grid = Grid.of(frame, what)
        return cls(frame, grid, float_values(frame, what), universe_mask(universe, grid))

    def frame_of(self, values: np.ndarray) -> pd.DataFrame:
        """A result matrix labelled as the factor (the array is the kernel's own: no copy)."""
        return pd.DataFrame(values, index=self.frame.index, columns=self.frame.columns, copy=False)

    def series_of(self, values: np.ndarray, name: str) -> pd.Series:
        """A per-date result labelled by the factor's dates."""
        return pd.Series(values, index=self.frame.index, name=name)


def positive_int(value: object, what: str, minimum: int = 1) -> int:
    """An int argument (bool refused) of at least `minimum`."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be int, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{what} must be at least {minimum}, got {value}")
    return int(value)
