"""From factor values to target weights that go straight into ``backtest``."""

from __future__ import annotations

import numpy as np
import pandas as pd

from orvanta.research import _factor_kernels as kernels
from orvanta.research._align import require_frame
from orvanta.research._factor import Factor, positive_int


def top_n(f: pd.DataFrame, n: int, universe: pd.DataFrame | None = None) -> pd.DataFrame:
    """Equal weights on the `n` highest factor values of each date.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    n : int
        Stocks held per date (at least 1). Where fewer than `n` stocks have a value, the
        weights are spread equally over those.
    universe : DataFrame, optional
        Mask of the stocks that may be picked.

    Returns
    -------
    DataFrame
        Same labels as `f`: ``1/n`` on the picked stocks, 0 elsewhere. Equal values are
        picked in stock-code order.

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame({"000002": [3.0], "000001": [3.0], "000003": [1.0]})
    >>> top_n(f, 1).to_numpy().tolist()
    [[0.0, 1.0, 0.0]]
    """
    count = positive_int(n, "n")
    factor = Factor.of(f, universe)
    codes = factor.grid.codes.to_numpy()
    order = np.argsort(codes, kind="stable")
    tie_rank = np.empty(len(codes), dtype=np.int64)
    tie_rank[order] = np.arange(len(codes), dtype=np.int64)
    return factor.frame_of(kernels.top_n(factor.values, factor.universe, tie_rank, count))


def quantile_weights(
    f: pd.DataFrame, quantiles: int, which: int, universe: pd.DataFrame | None = None
) -> pd.DataFrame:
    """Equal weights on the stocks in one factor quantile of each date.

    The bins are those of ``pd.qcut(values, quantiles, labels=False) + 1`` (with "first"
    ranks where a date's edges repeat), 1 holding the lowest values.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    quantiles : int
        Number of equal-count bins (at least 1).
    which : int
        The bin to hold, 1 to `quantiles`.
    universe : DataFrame, optional
        Mask of the stocks taking part in the bins.

    Returns
    -------
    DataFrame
        Same labels as `f`: weights summing to 1 on each date with a non-empty bin.

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame([[1.0, 2.0, 3.0, 4.0]])
    >>> quantile_weights(f, 2, 2).to_numpy().tolist()
    [[0.0, 0.0, 0.5, 0.5]]
    """
    bins = positive_int(quantiles, "quantiles")
    chosen = positive_int(which, "which")
    if chosen > bins:
        raise ValueError(f"which must be between 1 and quantiles={bins}, got {chosen}")
    factor = Factor.of(f, universe)
    weights = kernels.quantile_weights(factor.values, factor.universe, bins, chosen - 1)
    return factor.frame_of(weights)


def hold(weights: pd.DataFrame, every: int) -> pd.DataFrame:
    """Keep every `every`-th row of `weights`, starting with the first.

    ``backtest`` holds the positions of a row until the next row, so the result rebalances
    once every `every` dates.

    Parameters
    ----------
    weights : DataFrame
        Target weights, dates x stock codes.
    every : int
        Rows between rebalances (at least 1; 1 keeps every row).

    Returns
    -------
    DataFrame
        The kept rows, labels unchanged.

    Examples
    --------
    >>> import pandas as pd
    >>> hold(pd.DataFrame({"000001": [1.0, 0.0, 1.0, 0.0]}), 2).index.tolist()
    [0, 2]
    """
    step = positive_int(every, "every")
    return require_frame(weights, "weights").iloc[::step]
