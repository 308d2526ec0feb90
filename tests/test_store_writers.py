"""Writers of one store in separate processes: the writer lock, its bounded wait, writers
killed at random points, and the clean-up that follows the next successful write."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from tagged_store import assert_no_leftovers, package_bytes, store_tag, tagged_payload

from orvanta.backtest._store import (
    LOCK_FILE,
    BinaryPreparedDataStoreBase,
    PreparedDataStoreError,
    store_write_lock,
)

TESTS = Path(__file__).resolve().parent

# One writer process: waits for the common start time, then writes `rounds` times.
WRITER = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, {tests!r})
    import numpy as np, pandas as pd
    from tagged_store import tagged_payload
    from orvanta.backtest import _pkg, _prepare

    store_dir, kind, tag, start, rounds = sys.argv[1:]
    tag, start, rounds = float(tag), float(start), int(rounds)
    store = _prepare.BinaryPreparedDataStore(store_dir, [])
    while time.time() < start:
        time.sleep(0.002)
    for i in range(rounds):
        if kind == "payload":
            store.write_payload(tagged_payload(tag))
        elif kind == "install":
            _pkg._extract_zip(f"{{store_dir}}-{{tag:g}}.zip", store_dir)
        elif kind == "components":
            mask = tagged_payload(tag)["data"]["m00"]
            names = [f"w{{tag:g}}-{{i}}-{{j}}" for j in range(3)]
            store.add_component_matrices(dict.fromkeys(names, mask), names)
        else:
            raise SystemExit("unknown kind " + kind)
    """
).format(tests=str(TESTS))


def run_writers(store: Path, kinds: list[str], rounds: int = 3) -> None:
    for tag, kind in enumerate(kinds, start=1):
        if kind == "install":
            Path(f"{store}-{tag:g}.zip").write_bytes(package_bytes(tag, store.parent))
    start = time.time() + 1.5  # every process imported and waiting by then
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(store), kind, str(tag), str(start), str(rounds)]
        )
        for tag, kind in enumerate(kinds, start=1)
    ]
    for proc in procs:
        assert proc.wait(timeout=120) == 0


def component_tags(store: Path) -> set[float]:
    import numpy as np

    loaded = BinaryPreparedDataStoreBase(store).load()["data"]
    tags = set()
    for key, frame in loaded.items():
        if key.startswith("component_"):
            values = np.unique(frame.to_numpy()).tolist()
            assert len(values) == 1, (key, values)
            writer = float(key.split("_w", 1)[1].split("-")[0])
            assert values == [writer], (key, values)
            tags.add(writer)
    return tags


@pytest.mark.parametrize(
    "kinds",
    [
        ["payload"] * 4,
        ["payload", "components", "payload", "components"],
        ["install", "payload", "install", "components"],
    ],
    ids=["payloads", "payloads-and-components", "installs-payloads-and-components"],
)
def test_concurrent_writers_leave_one_writers_complete_data(tmp_path, kinds):
    store = tmp_path / "store"
    BinaryPreparedDataStoreBase(store).write_payload(tagged_payload(0))
    run_writers(store, kinds)
    tag = store_tag(store)
    assert tag in {i for i, k in enumerate(kinds, start=1) if k in ("payload", "install")}
    component_tags(store)
    BinaryPreparedDataStoreBase(store).verify()
    assert_no_leftovers(store)


def hold_lock(store: Path, release_after: float | None = None) -> subprocess.Popen:
    """Another process holding the store's writer lock until its stdin closes (or for
    ``release_after`` seconds)."""
    wait = "sys.stdin.read()" if release_after is None else f"time.sleep({release_after})"
    script = textwrap.dedent(
        f"""
        import fcntl, os, sys, time
        fd = os.open({str(store / LOCK_FILE)!r}, os.O_RDWR | os.O_CREAT)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("locked", flush=True)
        {wait}
        """
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert proc.stdout.readline().strip() == "locked"
    return proc


def test_second_writer_waits_a_bounded_time_then_fails_clearly(tmp_path):
    store = tmp_path / "store"
    BinaryPreparedDataStoreBase(store).write_payload(tagged_payload(1))
    holder = hold_lock(store)
    try:
        writer = BinaryPreparedDataStoreBase(store, lock_timeout=0.3)
        started = time.monotonic()
        with pytest.raises(PreparedDataStoreError, match="正被另一个写入者占用.*lock_timeout"):
            writer.write_payload(tagged_payload(2))
        assert 0.3 <= time.monotonic() - started < 10
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
    assert store_tag(store) == 1
    # Once the other writer is done, the same write goes through.
    writer.write_payload(tagged_payload(2))
    assert store_tag(store) == 2


def test_writer_waits_for_the_lock_to_be_released(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    holder = hold_lock(store, release_after=0.5)
    started = time.monotonic()
    BinaryPreparedDataStoreBase(store, lock_timeout=30).write_payload(tagged_payload(3))
    assert time.monotonic() - started >= 0.3
    holder.wait(timeout=10)
    assert store_tag(store) == 3


def test_lock_is_reentrant_in_one_thread_only(tmp_path):
    store = BinaryPreparedDataStoreBase(tmp_path / "store", lock_timeout=0.2)
    with store.write_lock():
        store.write_payload(tagged_payload(4))  # the same thread: no wait
        import threading

        errors = []

        def other_thread() -> None:
            try:
                with store_write_lock(store.store_dir, 0.2):
                    pass
            except PreparedDataStoreError as exc:
                errors.append(exc)

        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join(timeout=10)
        assert len(errors) == 1
    assert store_tag(store.store_dir) == 4


@pytest.mark.parametrize(
    "timeout, error",
    [(-1, ValueError), (float("nan"), ValueError), (float("inf"), ValueError), ("5", TypeError)],
    ids=["negative", "nan", "infinite", "text"],
)
def test_lock_timeout_must_be_a_finite_number_of_seconds(tmp_path, timeout, error):
    with pytest.raises(error, match="lock_timeout"):
        BinaryPreparedDataStoreBase(tmp_path, lock_timeout=timeout)


# Rewrites the store with ever new tags until it is killed.
ENDLESS_WRITER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {tests!r})
    from tagged_store import tagged_payload
    from orvanta.backtest._store import BinaryPreparedDataStoreBase

    store = BinaryPreparedDataStoreBase(sys.argv[1])
    payloads = [tagged_payload(t, rows=300, cols=300) for t in (100, 200)]
    print("ready", flush=True)
    for i in range(10_000):
        store.write_payload(payloads[i % 2])
    """
).format(tests=str(TESTS))


def test_killed_writers_leave_the_old_or_the_new_store_and_nothing_after_the_next_write(
    tmp_path,
):
    store = tmp_path / "store"
    BinaryPreparedDataStoreBase(store).write_payload(tagged_payload(0, rows=300, cols=300))
    rng = random.Random(12)
    seen = set()
    for _ in range(6):
        proc = subprocess.Popen(
            [sys.executable, "-c", ENDLESS_WRITER, str(store)], stdout=subprocess.PIPE, text=True
        )
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.05, 0.8))
        finally:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        seen.add(store_tag(store))
    assert seen <= {0, 100, 200}
    BinaryPreparedDataStoreBase(store).write_payload(tagged_payload(7, rows=300, cols=300))
    assert store_tag(store) == 7
    assert_no_leftovers(store)
