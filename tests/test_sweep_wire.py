"""Weights sent to cluster workers as their held cells come back as the very same frame."""

import pickle

import numpy as np
import pandas as pd
import pytest

from orvanta.backtest._sweep_wire import HeldCells, pack, unpack


def sparse(order="C", seed=0):
    rng = np.random.default_rng(seed)
    values = np.where(rng.random((30, 8)) < 0.2, rng.normal(0, 0.1, (30, 8)), np.nan)
    values[0, :3] = [-0.0, np.inf, 0.0]  # kept exactly as given
    dates = pd.date_range("2024-01-01", periods=30, name="date")
    codes = pd.Index([f"{600000 + i}.SH" for i in range(8)], name="code")
    return pd.DataFrame(np.asarray(values, order=order), index=dates, columns=codes)


def blocks():
    """A frame of two float blocks (columns assigned one by one)."""
    frame = sparse()
    out = frame.iloc[:, :4].copy()
    for column in frame.columns[4:]:
        out[column] = frame[column]
    return out


@pytest.mark.parametrize(
    "weights",
    [sparse(), sparse(order="F"), blocks()],
    ids=["row_major", "column_major", "two_blocks"],
)
def test_held_cells_rebuild_the_same_frame(weights):
    packed = pickle.loads(pickle.dumps(pack(weights)))
    assert isinstance(packed, HeldCells)
    assert packed.values.size < weights.size * 0.4
    back = unpack(packed)
    pd.testing.assert_frame_equal(back, weights, check_exact=True)
    same_bits = back.to_numpy().view(np.int64) == weights.to_numpy().view(np.int64)
    assert (same_bits | np.isnan(weights.to_numpy())).all()  # -0.0 stays -0.0


@pytest.mark.parametrize(
    "weights",
    [
        pd.DataFrame(np.full((10, 4), 0.25)),
        pd.DataFrame({"a": [0.1, np.nan], "b": [1, 2]}),
        pd.DataFrame(),
        "not a frame",
    ],
    ids=["dense", "mixed_dtypes", "empty", "not_a_frame"],
)
def test_other_weights_travel_as_they_are(weights):
    assert pack(weights) is weights
    assert unpack(weights) is weights
