"""How good a factor is: forward returns, information coefficients, quantile returns and
rank autocorrelation, date by date."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

from orvanta.research import _factor_kernels as kernels
from orvanta.research._align import align, float_values, require_frame
from orvanta.research._factor import Factor, positive_int

_METHODS = ("spearman", "pearson")
MIN_STOCKS = 3


def periods_of(periods: int | Iterable[int]) -> tuple[int, ...]:
    """Holding periods as a tuple of distinct ints >= 1, in the order given."""
    given = [periods] if isinstance(periods, (int, np.integer)) else list(periods)
    if not given:
        raise ValueError("periods must hold at least one period, e.g. (1, 5, 10)")
    checked = tuple(positive_int(p, "periods") for p in given)
    if len(set(checked)) != len(checked):
        raise ValueError(f"periods must not repeat, got {checked}")
    return checked


def forward_returns(
    market: Any, periods: int | Iterable[int] = (1, 5, 10)
) -> dict[int, pd.DataFrame]:
    """Total return from the close of each date to the close `period` dates later.

    Parameters
    ----------
    market : Market
        Source of ``total_return`` (splits and dividends included, as the backtest earns).
    periods : int or iterable of int
        Holding periods in trading dates.

    Returns
    -------
    dict of int to DataFrame
        For each period, a matrix labelled as ``market.total_return``, dated at the start of
        the window; NaN where the window runs past the data or a return in it is missing.
    """
    total = require_frame(market.total_return, "market.total_return")
    values = np.ascontiguousarray(float_values(total, "market.total_return"))
    checked = periods_of(periods)
    ascending = sorted(checked)
    tables = dict(zip(ascending, kernels.forward_returns(values, ascending), strict=True))
    return {
        p: pd.DataFrame(tables[p], index=total.index, columns=total.columns, copy=False)
        for p in checked
    }


def _aligned_values(other: pd.DataFrame, factor: Factor, what: str) -> np.ndarray:
    return float_values(align(other, factor.grid, what), what)


def ic(
    f: pd.DataFrame,
    fwd: pd.DataFrame,
    method: str = "spearman",
    universe: pd.DataFrame | None = None,
) -> pd.Series:
    """Information coefficient per date: the correlation of factor and forward return.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    fwd : DataFrame
        Forward returns (one matrix of ``forward_returns``), matched to `f` on labels.
    method : {"spearman", "pearson"}
        Spearman correlates average ranks (ties share a rank) taken over the stocks having
        both values; Pearson the values themselves.
    universe : DataFrame, optional
        Mask of the stocks taking part.

    Returns
    -------
    Series
        Indexed by the dates of `f`; NaN for a date with fewer than 3 stocks having both
        values, or without spread.

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame([[1.0, 2.0, 3.0, 4.0]])
    >>> ic(f, pd.DataFrame([[0.1, 0.3, 0.2, 0.4]])).round(2).tolist()
    [0.8]
    """
    if method not in _METHODS:
        raise ValueError(f'method must be "spearman" or "pearson", got {method!r}')
    factor = Factor.of(f, universe)
    return factor_ic(factor, _aligned_values(fwd, factor, "fwd"), method)


def factor_ic(factor: Factor, returns: np.ndarray, method: str = "spearman") -> pd.Series:
    """IC of a checked factor against forward returns already on its grid."""
    values = kernels.correlate_rows(
        factor.values, factor.universe, returns, factor.universe, 0, method, MIN_STOCKS
    )
    return factor.series_of(values, "ic")


_SUMMARY_FIELDS = ("mean", "std", "icir", "t_stat", "positive_share", "n")


def ic_summary(ic_series: pd.Series | pd.DataFrame) -> pd.Series | pd.DataFrame:
    """Mean, std (``ddof=1``), ICIR (mean / std), t-statistic (mean / (std / sqrt(n))),
    share of positive dates and number of dates of an IC series (NaN dates left out).

    A DataFrame of IC series (one column per period) gives one row per column.

    Examples
    --------
    >>> import pandas as pd
    >>> ic_summary(pd.Series([0.1, 0.3, -0.1, None]))["positive_share"].round(3)
    np.float64(0.667)
    """
    if isinstance(ic_series, pd.DataFrame):
        return pd.DataFrame({c: ic_summary(ic_series[c]) for c in ic_series.columns}).T
    if not isinstance(ic_series, pd.Series):
        raise TypeError(f"ic_series must be a pandas Series, not {type(ic_series).__name__}")
    values = ic_series.dropna()
    n = len(values)
    mean = values.mean()
    std = values.std(ddof=1)
    # An IC that never varies has an infinite ICIR (NaN when its mean is 0 too), as pandas
    # divides, without a warning.
    with np.errstate(divide="ignore", invalid="ignore"):
        icir = np.float64(mean) / np.float64(std)
        t_stat = np.float64(mean) / (np.float64(std) / np.sqrt(n))
    return pd.Series(
        [mean, std, icir, t_stat, (values > 0).mean(), n],
        index=list(_SUMMARY_FIELDS),
        name=ic_series.name,
        dtype=float,
    )


def quantile_returns(
    f: pd.DataFrame,
    fwd: pd.DataFrame,
    quantiles: int = 5,
    demeaned: bool = False,
    universe: pd.DataFrame | None = None,
) -> pd.DataFrame:
    """Mean forward return of each factor quantile, date by date.

    Per date, the stocks having both a factor value and a forward return are put into
    equal-count bins as ``pd.qcut(values, quantiles, labels=False) + 1`` puts them (where
    the date's edges repeat, of ``values.rank(method="first")``), and each bin's mean
    forward return is taken.

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    fwd : DataFrame
        Forward returns, matched to `f` on labels.
    quantiles : int, default 5
        Number of bins.
    demeaned : bool, default False
        Subtract the date's mean forward return over the binned stocks.
    universe : DataFrame, optional
        Mask of the stocks taking part.

    Returns
    -------
    DataFrame
        Dates of `f` x quantile 1..`quantiles` (1 = lowest factor values); NaN for an empty
        bin. ``.mean()`` is the mean over dates and ``table[quantiles] - table[1]`` the
        top-minus-bottom spread (see ``quantile_summary``).

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame([[1.0, 2.0, 3.0, 4.0]])
    >>> quantile_returns(f, pd.DataFrame([[0.0, 0.2, 0.4, 0.6]]), 2).to_numpy().tolist()
    [[0.1, 0.5]]
    """
    bins = positive_int(quantiles, "quantiles")
    factor = Factor.of(f, universe)
    return factor_quantile_returns(factor, _aligned_values(fwd, factor, "fwd"), bins, demeaned)


def factor_quantile_returns(
    factor: Factor, returns: np.ndarray, quantiles: int, demeaned: bool = False
) -> pd.DataFrame:
    """Quantile returns of a checked factor against forward returns already on its grid."""
    table = kernels.quantile_returns(
        factor.values, factor.universe, returns, quantiles, bool(demeaned)
    )
    return quantile_frame(table, factor)


def quantile_frame(table: np.ndarray, factor: Factor) -> pd.DataFrame:
    """A kernel's dates x quantiles table labelled by the factor's dates and 1..quantiles."""
    columns = pd.RangeIndex(1, table.shape[1] + 1, name="quantile")
    return pd.DataFrame(table, index=factor.frame.index, columns=columns, copy=False)


def quantile_summary(table: pd.DataFrame) -> tuple[pd.Series, pd.Series]:
    """The mean over dates of each quantile and the top-minus-bottom spread per date of a
    ``quantile_returns`` table."""
    spread = (table.iloc[:, -1] - table.iloc[:, 0]).rename("spread")
    return table.mean(), spread


def rank_autocorrelation(
    f: pd.DataFrame, lag: int = 1, universe: pd.DataFrame | None = None
) -> pd.Series:
    """Spearman correlation of each date's factor with its values `lag` rows earlier.

    Computed over the stocks having both values; a high value means a slowly changing
    factor (low turnover).

    Parameters
    ----------
    f : DataFrame
        Factor values, dates x stock codes.
    lag : int, default 1
        Rows between the two dates compared.
    universe : DataFrame, optional
        Mask of the stocks taking part, each date's cells by that date's mask.

    Returns
    -------
    Series
        Indexed by the dates of `f`; NaN for the first `lag` dates and for dates with fewer
        than 3 common stocks.

    Examples
    --------
    >>> import pandas as pd
    >>> f = pd.DataFrame([[1.0, 2.0, 3.0], [1.5, 2.5, 3.5]])
    >>> rank_autocorrelation(f).tolist()
    [nan, 1.0]
    """
    rows = positive_int(lag, "lag")
    return factor_rank_autocorrelation(Factor.of(f, universe), rows)


def factor_rank_autocorrelation(factor: Factor, lag: int = 1) -> pd.Series:
    """Rank autocorrelation of a checked factor."""
    values = kernels.correlate_rows(
        factor.values, factor.universe, factor.values, factor.universe, lag, "spearman", MIN_STOCKS
    )
    return factor.series_of(values, "rank_autocorrelation")
