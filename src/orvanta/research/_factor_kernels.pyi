from typing import TypeAlias

import numpy as np
import numpy.typing as npt

_F64: TypeAlias = npt.NDArray[np.float64]
_Mask: TypeAlias = npt.NDArray[np.bool_]

def rank(values: _F64, universe: _Mask | None, pct: bool) -> _F64: ...
def zscore(values: _F64, universe: _Mask | None) -> _F64: ...
def winsorize(values: _F64, universe: _Mask | None, lower: float, upper: float) -> _F64: ...
def neutralize(
    values: _F64,
    universe: _Mask | None,
    industry: npt.NDArray[np.int64] | None,
    groups: int,
    exposures: list[_F64],
) -> _F64: ...
def top_n(
    values: _F64, universe: _Mask | None, tie_rank: npt.NDArray[np.int64], n: int
) -> _F64: ...
def quantile_weights(values: _F64, universe: _Mask | None, quantiles: int, which: int) -> _F64: ...
def quantile_returns(
    values: _F64, universe: _Mask | None, forward: _F64, quantiles: int, demeaned: bool
) -> _F64: ...
def correlate_rows(
    a: _F64,
    a_universe: _Mask | None,
    b: _F64,
    b_universe: _Mask | None,
    lag: int,
    method: str,
    min_pairs: int,
) -> _F64: ...
def evaluate_factor(
    values: _F64, universe: _Mask | None, forward: list[_F64], quantiles: int, min_pairs: int
) -> tuple[_F64, list[_F64], _F64]: ...
def evaluate_factor_returns(
    values: _F64,
    universe: _Mask | None,
    total_return: _F64,
    periods: list[int],
    quantiles: int,
    min_pairs: int,
) -> tuple[_F64, list[_F64], _F64]: ...
def forward_returns(total_return: _F64, periods: list[int]) -> list[_F64]: ...
