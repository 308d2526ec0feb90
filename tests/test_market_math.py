"""Kernels behind the public API: gross exposure, daily total return and its price index,
checked against numpy on row-major, column-major and sliced arrays."""

import numpy as np
import pytest

from orvanta.backtest import _market_math


@pytest.mark.parametrize("layout", ["C", "F", "sliced"])
def test_gross_exposure_in_every_layout(layout):
    rng = np.random.default_rng(0)
    weights = rng.normal(0, 0.1, (7, 9))
    weights[rng.random(weights.shape) < 0.3] = np.nan
    weights[2, 3], weights[4, 4] = np.inf, -np.inf
    view = {"C": weights, "F": np.asfortranarray(weights), "sliced": weights[::2, 1::2]}[layout]
    expected = np.where(np.isfinite(view), np.abs(view), 0.0).sum(axis=1)
    np.testing.assert_allclose(_market_math.row_gross_exposure(view), expected, rtol=1e-12)


@pytest.mark.parametrize("layout", ["C", "F", "sliced"])
def test_total_return_and_its_index_in_every_layout(layout):
    rng = np.random.default_rng(1)
    shape = (12, 5)
    prev = rng.uniform(5, 20, shape)
    prev[1, 1], prev[2, 2], prev[3, 3] = np.nan, 0.0, -1.0
    close = prev * rng.uniform(0.9, 1.1, shape)
    close[0, 0] = close[4, 4] = np.nan
    split = np.where(rng.random(shape) < 0.2, 2.0, np.nan)
    dividend = np.where(rng.random(shape) < 0.2, 0.3, np.nan)

    def lay(a):
        return {"C": a, "F": np.asfortranarray(a), "sliced": np.repeat(a, 2, axis=1)[:, ::2]}[
            layout
        ]

    got = _market_math.total_return(*(lay(a) for a in (close, prev, split, dividend)))
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = (close * np.nan_to_num(split, nan=1.0) + np.nan_to_num(dividend)) / prev - 1
    expected[~(prev > 0) | np.isnan(close)] = np.nan
    np.testing.assert_allclose(got, expected, rtol=1e-12, equal_nan=True)

    index = _market_math.total_return_index(lay(close), lay(got))
    # Column 0 has no close on day 0: the index starts at day 1's close.
    assert np.isnan(index[0, 0]) and index[1, 0] == close[1, 0]
    expected_level = close[0, 1] * np.cumprod(1 + np.nan_to_num(got[1:, 1]))
    np.testing.assert_allclose(index[1:, 1], expected_level, rtol=1e-12)
    with pytest.raises(ValueError, match="prev_close has shape"):
        _market_math.total_return(close, prev[:3], split, dividend)
