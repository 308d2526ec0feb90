import numpy as np
import numpy.typing as npt

F64 = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]

def rank(values: F64, universe: Mask | None, pct: bool) -> F64: ...
def zscore(values: F64, universe: Mask | None) -> F64: ...
def winsorize(values: F64, universe: Mask | None, lower: float, upper: float) -> F64: ...
def neutralize(
    values: F64,
    universe: Mask | None,
    industry: npt.NDArray[np.int64] | None,
    groups: int,
    exposures: list[F64],
) -> F64: ...
def top_n(values: F64, universe: Mask | None, tie_rank: npt.NDArray[np.int64], n: int) -> F64: ...
def quantile_weights(values: F64, universe: Mask | None, quantiles: int, which: int) -> F64: ...
def quantile_returns(
    values: F64, universe: Mask | None, forward: F64, quantiles: int, demeaned: bool
) -> F64: ...
def correlate_rows(
    a: F64,
    a_universe: Mask | None,
    b: F64,
    b_universe: Mask | None,
    lag: int,
    method: str,
    min_pairs: int,
) -> F64: ...
def evaluate_factor(
    values: F64, universe: Mask | None, forward: list[F64], quantiles: int, min_pairs: int
) -> tuple[F64, list[F64], F64]: ...
def evaluate_factor_returns(
    values: F64,
    universe: Mask | None,
    total_return: F64,
    periods: list[int],
    quantiles: int,
    min_pairs: int,
) -> tuple[F64, list[F64], F64]: ...
def forward_returns(total_return: F64, periods: list[int]) -> list[F64]: ...
