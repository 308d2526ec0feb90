"""From factor to weights: top_n, quantile_weights and hold against plain pandas."""

import numpy as np
import pandas as pd
import pytest
from factor_matrices import ALL_NAN_ROW, factor_matrix, universe_matrix

from orvanta import research


def pandas_top_n(f, n):
    """Per date: the n largest values, equal values taken in code order."""
    out = pd.DataFrame(0.0, index=f.index, columns=f.columns)
    for date, row in f.iterrows():
        frame = pd.DataFrame({"value": row, "code": row.index}).dropna()
        picked = frame.sort_values(["value", "code"], ascending=[False, True]).head(n)
        if len(picked):
            out.loc[date, picked["code"]] = 1.0 / len(picked)
    return out


@pytest.mark.parametrize("n", [1, 4, 25], ids=["one", "four", "more_than_some_rows"])
@pytest.mark.parametrize("levels", [None, 3], ids=["continuous", "ties"])
def test_top_n_matches_pandas(n, levels):
    f = factor_matrix(41, levels)
    # Columns out of code order: ties must follow the codes, not the column positions.
    f = f[f.columns[::-1]]
    got = research.top_n(f, n)
    pd.testing.assert_frame_equal(got, pandas_top_n(f, n))
    assert (got.iloc[ALL_NAN_ROW] == 0).all()
    assert np.allclose(got.drop(index=f.index[ALL_NAN_ROW]).sum(axis=1), 1.0)


def test_top_n_picks_only_inside_the_universe():
    f = factor_matrix(42)
    inside = universe_matrix(43)
    got = research.top_n(f, 5, universe=inside)
    pd.testing.assert_frame_equal(got, pandas_top_n(f.where(inside), 5))


@pytest.mark.parametrize("quantiles, which", [(5, 5), (5, 1), (3, 2), (10, 7)])
@pytest.mark.parametrize("levels", [None, 3], ids=["continuous", "ties"])
def test_quantile_weights_hold_one_qcut_bin(quantiles, which, levels):
    f = factor_matrix(44, levels)
    inside = universe_matrix(45)
    got = research.quantile_weights(f, quantiles, which, universe=inside)
    expected = pd.DataFrame(0.0, index=f.index, columns=f.columns)
    for date, row in f.where(inside).iterrows():
        values = row.dropna()
        if len(values) < 2:
            continue
        try:
            bins = pd.qcut(values, quantiles, labels=False) + 1
        except ValueError:
            bins = pd.qcut(values.rank(method="first"), quantiles, labels=False) + 1
        chosen = bins.index[bins == which]
        if len(chosen):
            expected.loc[date, chosen] = 1.0 / len(chosen)
    pd.testing.assert_frame_equal(got, expected)


def test_hold_keeps_every_kth_row():
    weights = research.top_n(factor_matrix(46), 3)
    held = research.hold(weights, 5)
    pd.testing.assert_frame_equal(held, weights.iloc[[0, 5, 10, 15, 20, 25, 30, 35]])
    assert research.hold(weights, 1).equals(weights)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda f: research.top_n(f, 0), ValueError),
        (lambda f: research.top_n(f, "3"), TypeError),
        (lambda f: research.top_n(f, True), TypeError),
        (lambda f: research.quantile_weights(f, 5, 6), ValueError),
        (lambda f: research.quantile_weights(f, 5, 0), ValueError),
        (lambda f: research.hold(f, 0), ValueError),
        (lambda f: research.hold(f.to_numpy(), 2), TypeError),
    ],
    ids=["n_0", "n_text", "n_bool", "which_above", "which_0", "every_0", "not_frame"],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call(factor_matrix(1))
