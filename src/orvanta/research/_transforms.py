"""Cross-section transforms: each takes a date x stock matrix and returns a new one with the
same labels, computed date by date over the stocks inside the universe."""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np
import pandas as pd

from orvanta.research import _factor_kernels as kernels
from orvanta.research._align import align, float_values
from orvanta.research._factor import Factor

UniverseLike = pd.DataFrame | None


def rank(f: pd.DataFrame, pct: bool = True, universe: UniverseLike = None) -> pd.DataFrame:
    """Rank each date's factor values.

    Ties share their average rank and NaN stays NaN, as ``f.rank(axis=1, pct=pct)``.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes (any date form, codes with or without suffix).
    pct : bool, default True
        Divide the ranks by the number of ranked stocks of the date, giving (0, 1].
    universe : DataFrame, optional
        Boolean (or 1.0/NaN) mask such as ``market.universe("000852")``; cells outside it
        are treated as NaN.

    Returns
    -------
    DataFrame
        Same labels as `f`.

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame({"000001": [1.0, 3.0], "000002": [2.0, 3.0]})
    >>> rank(f).to_numpy().tolist()
    [[0.5, 1.0], [0.75, 0.75]]
    """
    factor = Factor.of(f, universe)
    return factor.frame_of(kernels.rank(factor.values, factor.universe, bool(pct)))


def zscore(f: pd.DataFrame, universe: UniverseLike = None) -> pd.DataFrame:
    """Standardise each date: ``(x - mean) / std`` with ``ddof=1``.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    universe : DataFrame, optional
        Mask of the stocks taking part; cells outside it are NaN.

    Returns
    -------
    DataFrame
        Same labels as `f`; NaN on dates with fewer than two values or no spread.

    Examples
    --------
    >>> import pandas as pd
    >>> zscore(pd.DataFrame({"a": [1.0], "b": [2.0], "c": [3.0]})).to_numpy().tolist()
    [[-1.0, 0.0, 1.0]]
    """
    factor = Factor.of(f, universe)
    return factor.frame_of(kernels.zscore(factor.values, factor.universe))


def winsorize(
    f: pd.DataFrame, lower: float = 0.01, upper: float = 0.99, universe: UniverseLike = None
) -> pd.DataFrame:
    """Clip each date's values at its `lower` and `upper` quantiles.

    The quantiles interpolate linearly, as ``Series.quantile``.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    lower, upper : float
        Quantile levels, ``0 <= lower <= upper <= 1``.
    universe : DataFrame, optional
        Mask of the stocks taking part; cells outside it are NaN.

    Returns
    -------
    DataFrame
        Same labels as `f`.

    Raises
    ------
    ValueError
        When the levels are outside [0, 1] or `lower` exceeds `upper`.

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame([[1.0, 2.0, 3.0, 4.0, 100.0]])
    >>> winsorize(f, 0.0, 0.75).to_numpy().tolist()
    [[1.0, 2.0, 3.0, 4.0, 4.0]]
    """
    low, high = float(lower), float(upper)
    if not 0.0 <= low <= high <= 1.0:
        raise ValueError(
            f"winsorize needs 0 <= lower <= upper <= 1, got lower={lower!r}, upper={upper!r}"
        )
    factor = Factor.of(f, universe)
    return factor.frame_of(kernels.winsorize(factor.values, factor.universe, low, high))


def neutralize(
    f: pd.DataFrame,
    industry: pd.DataFrame | None = None,
    exposures: pd.DataFrame | Sequence[pd.DataFrame] | Mapping[str, pd.DataFrame] | None = None,
    universe: UniverseLike = None,
) -> pd.DataFrame:
    """Remove industry means and, optionally, exposures from each date's factor values.

    Per date, the result is the least-squares residual of the factor regressed on one dummy
    per industry and on the exposure values (for example log market value), over the stocks
    having all of them. Without `industry` every stock is in one group, so the date's mean
    is removed.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    industry : DataFrame, optional
        Industry codes of each stock on each date (numbers or strings; NaN for none), such
        as ``market.industry``. Stocks without a code are NaN in the result.
    exposures : DataFrame, list or dict of DataFrames, optional
        Exposure matrices to regress out alongside the industries.
    universe : DataFrame, optional
        Mask of the stocks taking part; cells outside it are NaN.

    Returns
    -------
    DataFrame
        Same labels as `f`: the residuals (zero mean within each industry on each date).

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame({"a": [1.0], "b": [3.0], "c": [10.0], "d": [14.0]})
    >>> ind = pd.DataFrame({"a": ["bank"], "b": ["bank"], "c": ["oil"], "d": ["oil"]})
    >>> neutralize(f, industry=ind).to_numpy().tolist()
    [[-1.0, 1.0, -2.0, 2.0]]
    """
    factor = Factor.of(f, universe)
    codes, groups = None, 1
    if industry is not None:
        codes, groups = _industry_codes(align(industry, factor.grid, "industry"))
    matrices = [
        np.ascontiguousarray(float_values(align(e, factor.grid, "exposures"), "exposures"))
        for e in _exposure_list(exposures)
    ]
    residual = kernels.neutralize(factor.values, factor.universe, codes, groups, matrices)
    return factor.frame_of(residual)


def _industry_codes(industry: pd.DataFrame) -> tuple[np.ndarray, int]:
    """Integer codes 0..groups-1 of the industry labels (-1 for none) and their count."""
    codes, labels = pd.factorize(industry.to_numpy().ravel(), use_na_sentinel=True)
    matrix = codes.astype(np.int64, copy=False).reshape(industry.shape)
    return matrix, max(len(labels), 1)


def _exposure_list(exposures: object) -> list[pd.DataFrame]:
    if exposures is None:
        return []
    if isinstance(exposures, pd.DataFrame):
        return [exposures]
    if isinstance(exposures, Mapping):
        return list(exposures.values())
    if isinstance(exposures, Sequence) and not isinstance(exposures, str):
        return list(exposures)
    raise TypeError(
        "exposures must be a DataFrame, a list or a dict of DataFrames, "
        f"not {type(exposures).__name__}"
    )
