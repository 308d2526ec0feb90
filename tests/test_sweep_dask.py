"""sweep() on a real Dask cluster of two worker processes, one cluster for the module."""

import os
import signal
import threading
import time

import pytest
from sweep_cases import assert_matches, expected, strategies, write_store

from orvanta.backtest import Market, sweep
from orvanta.cli import main

distributed = pytest.importorskip("distributed")

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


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


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        host="127.0.0.1",
    )
    try:
        with distributed.Client(cluster) as dask_client:
            dask_client.wait_for_workers(2, timeout=60)
            yield dask_client
    finally:
        cluster.close()


@pytest.mark.parametrize("given", ["market", "store"])
def test_cluster_matches_single_backtests(client, store, market, weights, want, given):
    result = sweep(weights, market if given == "market" else store, client=client, progress=False)
    assert result.errors == {}
    assert_matches(result, want)
    # Nothing of the sweep stays on the cluster: the scattered market is released.
    assert _keys_left(client) == set()


def test_store_rewritten_between_sweeps_is_read_afresh(client, weights, tmp_path):
    """Workers keep an opened store for the next tasks, but not once it has been rewritten."""
    store = write_store(tmp_path / "store")
    some = dict(list(weights.items())[:4])
    first = sweep(some, store, client=client, progress=False)
    write_store(store, close_scale=1.05)
    second = sweep(some, store, client=client, progress=False)
    assert_matches(second, expected(some, Market.from_store(store)))
    assert not first.returns.equals(second.returns)


def test_cluster_collects_a_failing_strategy(client, market, weights, want):
    given = dict(weights)
    first = next(iter(weights.values()))
    given["bad"] = first.iloc[[0, 1, 1]]
    result = sweep(given, market, client=client, progress=False)
    assert list(result.errors) == ["bad"]
    assert result.errors["bad"].startswith("ValueError: ")
    assert_matches(result, want)


def test_cli_on_the_cluster(client, store, weights, tmp_path, capsys):
    folder = tmp_path / "weights"
    folder.mkdir()
    for name, w in list(weights.items())[:3]:
        w.to_csv(folder / f"{name}.csv")
    address = client.scheduler.address
    code = main(["sweep", "--weights-dir", str(folder), "--store", str(store),
                 "--dask-scheduler", address])  # fmt: skip
    out = capsys.readouterr().out
    assert code == 0, out
    for name in list(weights)[:3]:
        assert name in out


def _keys_left(client):
    """The sweep's keys still held anywhere on the cluster."""
    held = client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.tasks))
    return {key for key in held if str(key).startswith("orvanta-sweep")}


def test_worker_killed_mid_sweep(client, market, weights):
    """SIGKILL a busy worker process part way: every strategy still comes back, unchanged."""
    pids = client.run(os.getpid)
    # Two rounds of the dozen, so the sweep is still running when the worker dies.
    rounds = {f"{name}_{r}": (name, w) for r in range(2) for name, w in weights.items()}
    halfway = threading.Event()
    killed = {}
    done_killing = threading.Event()

    def produce():
        for position, (key, (_name, w)) in enumerate(rounds.items()):
            if position == 4:
                halfway.set()
                # Hold the rest back until a worker is gone, so the loss is always mid-sweep.
                done_killing.wait(60)
            yield key, w

    def kill_a_worker():
        halfway.wait(60)
        # Prefer a worker with tasks in flight; on a machine fast enough to finish them first,
        # any worker will do: the sweep still has most of its strategies to come.
        deadline = time.monotonic() + 5
        try:
            while not killed:
                busy = [a for a, keys in client.processing().items() if keys and a in pids]
                if busy or time.monotonic() > deadline:
                    address = busy[0] if busy else next(iter(pids))
                    os.kill(pids[address], signal.SIGKILL)
                    killed[address] = list(client.processing().get(address, ()))
                    return
                time.sleep(0.002)
        finally:
            done_killing.set()

    killer = threading.Thread(target=kill_a_worker)
    killer.start()
    try:
        result = sweep(produce(), market, client=client, progress=False)
    finally:
        halfway.set()
        killer.join(60)
        done_killing.set()
    assert killed, "the sweep ended before a worker could be killed"
    assert result.errors == {}
    assert_matches(result, expected({key: w for key, (_name, w) in rounds.items()}, market))
    # The nanny brings the cluster back to two workers for whatever runs next.
    client.wait_for_workers(2, timeout=60)
