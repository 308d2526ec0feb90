"""Small factor matrices with the awkward cases of real data: NaN cells, tied values, a row
with no values at all and rows with only a few stocks. Dates are int YYYYMMDD and codes carry
exchange suffixes, as researchers' own frames often do."""

import numpy as np
import pandas as pd

ROWS, COLS = 40, 30
ALL_NAN_ROW = 3
FEW_ROWS = {5: 1, 6: 2, 7: 3}  # row -> number of stocks with a value


def dates(n: int = ROWS) -> pd.Index:
    return pd.Index(pd.bdate_range("2024-01-02", periods=n).strftime("%Y%m%d").astype(int))


def codes(n: int = COLS) -> pd.Index:
    return pd.Index([f"{600000 + k:06d}.SH" for k in range(n)])


def factor_matrix(seed: int, levels: int | None = None, nan_share: float = 0.2) -> pd.DataFrame:
    """Random values; with `levels`, rounded onto that many values so that ties abound."""
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(ROWS, COLS))
    if levels is not None:
        values = np.floor(rng.uniform(0, levels, size=(ROWS, COLS)))
    values[rng.uniform(size=values.shape) < nan_share] = np.nan
    values[ALL_NAN_ROW] = np.nan
    for row, keep in FEW_ROWS.items():
        values[row, keep:] = np.nan
    return pd.DataFrame(values, index=dates(), columns=codes())


def universe_matrix(seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.uniform(size=(ROWS, COLS)) < 0.7, index=dates(), columns=codes())
