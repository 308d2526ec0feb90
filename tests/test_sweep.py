"""sweep() on local threads: the same results as one backtest per strategy."""

import fcntl
import gc
import os
import pickle
import select
import struct
import subprocess
import sys
import termios
import time
import weakref

import numpy as np
import pandas as pd
import pytest
from sweep_cases import assert_matches, expected, strategies, write_store

from orvanta.backtest import Market, SweepError, SweepResult, sweep

BAD = "bad_repeated_dates"


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return write_store(tmp_path_factory.mktemp("store"))


@pytest.fixture(scope="module")
def market(store):
    return Market.from_store(store)


@pytest.fixture(scope="module")
def weights(market):
    return strategies(market)


@pytest.fixture(scope="module")
def want(weights, market):
    return expected(weights, market)


def bad_weights(weights):
    """Weights whose dates repeat: a backtest refuses them."""
    first = next(iter(weights.values()))
    return pd.concat([first.iloc[:5], first.iloc[3:8]])


@pytest.mark.parametrize(
    "shape",
    ["mapping", "pairs", "generator"],
)
@pytest.mark.parametrize("workers", [1, 2])
def test_threads_match_single_backtests(market, weights, want, shape, workers):
    given = {
        "mapping": lambda: dict(weights),
        "pairs": lambda: list(weights.items()),
        "generator": lambda: ((name, w) for name, w in weights.items()),
    }[shape]()
    result = sweep(given, market, workers=workers, progress=False)
    assert isinstance(result, SweepResult)
    assert result.errors == {}
    assert_matches(result, want)


def test_store_directory_as_market(store, market, weights, want):
    result = sweep(weights, store, workers=2, progress=False)
    assert_matches(result, want)


def test_options_reach_every_backtest(market, weights):
    some = dict(list(weights.items())[:3])
    options = {"fee": 0.002, "rule_fee": 0.001, "lot_size": 100, "rolling_window": 3}
    result = sweep(some, market, benchmark="000300.XSHG", workers=2, progress=False, **options)
    assert_matches(result, expected(some, market, benchmark="000300.XSHG", **options))
    assert result.stats["excess_sharpe"].notna().all()


def test_positions_only_when_asked(market, weights, want):
    some = dict(list(weights.items())[:2])
    plain = sweep(some, market, workers=2, progress=False)
    assert all(r.positions is None and r.trades is None for r in plain.results.values())
    recorded = sweep(some, market, workers=2, progress=False, record=True)
    single = expected(some, market, record=True)
    assert_matches(recorded, single)
    for name, result in recorded.results.items():
        pd.testing.assert_frame_equal(result.positions, single[name].positions)
        pd.testing.assert_frame_equal(result.trades, single[name].trades)


def test_generator_is_drawn_a_few_at_a_time(market, weights, want):
    """Only a bounded number of strategies' weights are alive while a generator is swept."""
    handed_out = []
    most_alive = 0

    def produce():
        nonlocal most_alive
        for name, w in weights.items():
            copy = w.copy()
            gc.collect()
            handed_out.append(weakref.ref(copy))
            most_alive = max(most_alive, sum(ref() is not None for ref in handed_out))
            yield name, copy
            del copy

    workers = 2
    result = sweep(produce(), market, workers=workers, progress=False)
    assert_matches(result, want)
    # In flight: one per thread plus one waiting, plus the one being handed over.
    assert most_alive <= workers + 2, most_alive


@pytest.mark.parametrize("workers", [1, 2])
def test_failing_strategy_is_collected(market, weights, want, workers):
    given = dict(list(weights.items())[:4])
    given[BAD] = bad_weights(weights)
    given.update(dict(list(weights.items())[4:]))
    result = sweep(given, market, workers=workers, progress=False)
    assert list(result.errors) == [BAD]
    assert result.errors[BAD].startswith("ValueError: ")
    assert BAD not in result.stats.index
    assert_matches(result, want)


def test_failing_strategy_raises_with_what_was_computed(market, weights, want):
    names = list(weights)
    given = [(n, weights[n]) for n in names[:3]] + [(BAD, bad_weights(weights))]
    given += [(n, weights[n]) for n in names[3:]]
    with pytest.raises(SweepError) as caught:
        sweep(given, market, workers=1, on_error="raise", progress=False)
    error = caught.value
    assert error.name == BAD
    assert isinstance(error.__cause__, ValueError)
    assert BAD in error.message
    partial = error.result
    assert list(partial.errors) == [BAD]
    # One thread runs the strategies in order: the three before the failure are done ...
    assert list(partial.results)[:3] == names[:3]
    # ... and the sweep stopped: at most the one queued behind the failure also ran.
    assert len(partial.results) <= 4
    assert_matches(partial, {n: want[n] for n in partial.results})


@pytest.mark.parametrize("shape", ["pairs", "generator"])
def test_duplicate_names_refused(market, weights, shape):
    first, second = list(weights.items())[:2]
    pairs = [first, second, (first[0], second[1])]
    given = pairs if shape == "pairs" else (p for p in pairs)
    with pytest.raises(ValueError, match=f"{first[0]!r} is given twice"):
        sweep(given, market, workers=1, progress=False)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"on_error": "ignore"}, ValueError, "on_error must be 'collect' or 'raise'"),
        ({"workers": 0}, ValueError, "workers must be at least 1"),
        ({"workers": 1.5}, TypeError, "workers must be an int"),
        ({"strategy_name": "x"}, TypeError, "strategy_name"),
        ({"plot_save_path": "x.png"}, TypeError, "plot_save_path"),
        ({"no_such_option": 1}, TypeError, "no_such_option"),
        ({"client": object()}, TypeError, "client must be a distributed.Client"),
    ],
    ids=[
        "on_error",
        "workers_zero",
        "workers_float",
        "strategy_name",
        "charts",
        "unknown",
        "client",
    ],
)
def test_arguments_checked_before_any_work(market, weights, kwargs, error, message):
    with pytest.raises(error, match=message):
        sweep(weights, market, progress=False, **kwargs)


@pytest.mark.parametrize(
    "strategies_arg, message",
    [
        (pd.DataFrame({"a": [1.0]}), "mapping of name -> weights"),
        ([pd.DataFrame({"a": [1.0]})], r"strategy #0 must be a \(name, weights\) pair"),
        ([(1, pd.DataFrame({"a": [1.0]}))], "strategy #0: the name must be a str"),
    ],
    ids=["frame", "no_name", "int_name"],
)
def test_strategies_shape_checked(market, strategies_arg, message):
    with pytest.raises(TypeError, match=message):
        sweep(strategies_arg, market, progress=False)


def test_client_without_dask_names_the_extra(market, weights, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"pip install 'orvanta\[dask\]'"):
        sweep(weights, market, client=object(), progress=False)


def test_progress_is_quiet_when_not_a_terminal(market, weights, capfd):
    sweep(dict(list(weights.items())[:2]), market, workers=1, progress=True)
    captured = capfd.readouterr()
    assert captured.err == "" and captured.out == ""


SHOW_PROGRESS = """
import sys
import pandas as pd
from orvanta.backtest import Market, sweep
market = Market.from_store(sys.argv[1])
weights = pd.DataFrame(0.1, index=market.dates, columns=market.codes[:5])
sweep({"a": weights, "b": weights * 0.5}, market, workers=1)
"""


def run_on_a_terminal(code, *args):
    """Run ``code`` in a new Python with a 30 x 100 terminal; return what it printed."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    with subprocess.Popen([sys.executable, "-c", code, *args], stdin=slave, stdout=slave,
                          stderr=slave, close_fds=True) as child:  # fmt: skip
        os.close(slave)
        out = b""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the child closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            elif child.poll() is not None:
                break
        os.close(master)
        assert child.wait(10) == 0, out
    return out.decode(errors="replace")


def test_progress_shows_on_a_terminal(store):
    printed = run_on_a_terminal(SHOW_PROGRESS, str(store))
    assert "sweep: 100%" in printed and "2/2" in printed


def test_best_ranks_and_leaves_nan_last(market, weights):
    result = sweep(weights, market, workers=2, progress=False)
    stats = result.stats
    top = result.best(3)
    assert list(top.index) == list(stats["long_sharp"].sort_values(ascending=False).index[:3])
    assert list(result.best(len(stats), by="max_dd")["max_dd"]) == sorted(stats["max_dd"])
    stats.loc[stats.index[0], "long_sharp"] = np.nan
    assert result.best(len(stats)).index[-1] == stats.index[0]
    with pytest.raises(ValueError, match="cannot rank by 'sharpe'"):
        result.best(3, by="sharpe")


def test_plot_writes_the_best_net_values(market, weights, tmp_path):
    result = sweep(weights, market, workers=2, progress=False)
    path = result.plot(tmp_path / "charts" / "best.png", n=4)
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(data) > 20_000


def test_result_survives_pickling(market, weights, want):
    result = sweep(dict(list(weights.items())[:2]), market, workers=1, progress=False)
    again = pickle.loads(pickle.dumps(result))
    assert_matches(again, {name: want[name] for name in list(weights)[:2]})


def test_empty_sweep(market):
    result = sweep({}, market, progress=False)
    assert result.results == {} and result.errors == {}
    assert result.stats.empty and result.returns.empty
    assert result.best(5).empty
