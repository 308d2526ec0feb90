"""The README's factor-to-backtest example, run as it stands against the sandbox."""

import contextlib
import io
import re
import struct
from pathlib import Path

import numpy as np
import pytest

from orvanta import research
from orvanta.backtest import backtest

README = Path(__file__).resolve().parent.parent / "README.md"


def example_code() -> str:
    text = README.read_text(encoding="utf-8")
    section = text.split("## Factor research", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    where = tmp_path_factory.mktemp("readme")
    namespace: dict = {}
    out = io.StringIO()
    with pytest.MonkeyPatch.context() as patch, contextlib.redirect_stdout(out):
        patch.chdir(where)
        exec(compile(example_code(), str(README), "exec"), namespace)
    return namespace, out.getvalue(), where


def test_example_prints_the_report_and_the_backtest(example):
    namespace, text, where = example
    assert "FactorReport(" in text and "BacktestResult(" in text
    report = namespace["report"]
    assert report.periods == (1, 5, 10) and report.ic_summary.loc[1, "n"] > 400
    data = (where / "reversal.png").read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", data[16:24]) == (1500, 1300)


def test_top_n_weights_are_inside_the_universe(example):
    namespace, _, _ = example
    market, f, weights = namespace["market"], namespace["f"], namespace["weights"]
    members = market.universe("000852").reindex_like(f).fillna(False).astype(bool)
    candidates = (f.notna() & members).sum(axis=1)
    held = (weights > 0).sum(axis=1)
    assert (held == np.minimum(candidates, 30)).all()
    assert not (weights > 0).where(~members, False).any().any()
    assert np.allclose(weights.sum(axis=1)[candidates > 0], 1.0)


def test_held_weights_backtest_as_each_rebalance_row_kept_until_the_next(example):
    namespace, _, _ = example
    market, weights, result = namespace["market"], namespace["weights"], namespace["result"]
    held = research.hold(weights, 5)
    # The same positions written out for every day: each rebalance row repeated.
    daily = held.reindex(weights.index[: weights.index.get_loc(held.index[-1]) + 1]).ffill()
    spelled_out = backtest(daily, market, benchmark="000852")
    np.testing.assert_array_equal(result.returns.to_numpy(), spelled_out.returns.to_numpy())
    assert len(result.returns) > 400 and result.net_value.notna().all()
