"""Factor research: from factor values to weights, and how good a factor is.

Every function takes date x stock matrices (pandas DataFrames with any date form and codes
with or without exchange suffix) and returns results with the factor's own labels. The
numerics run row by row in C++ kernels, without the GIL.
"""

from orvanta.research._evaluation import (
    forward_returns,
    ic,
    ic_summary,
    quantile_returns,
    quantile_summary,
    rank_autocorrelation,
)
from orvanta.research._report import FactorReport, factor_report
from orvanta.research._transforms import neutralize, rank, winsorize, zscore
from orvanta.research._weights import hold, quantile_weights, top_n

__all__ = [
    "FactorReport",
    "factor_report",
    "forward_returns",
    "hold",
    "ic",
    "ic_summary",
    "neutralize",
    "quantile_returns",
    "quantile_summary",
    "quantile_weights",
    "rank",
    "rank_autocorrelation",
    "top_n",
    "winsorize",
    "zscore",
]
