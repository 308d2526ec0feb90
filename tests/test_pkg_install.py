"""Installing a package into a live store: damaged archives and bounds leave the old store
as it was, a killed install never leaves a mix, and a reader that has the store mapped keeps
reading correct data while another process re-installs it."""

from __future__ import annotations

import io
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import zipfile
from pathlib import Path

import pytest
from damaged_zips import DAMAGE_KINDS, damaged, repack
from tagged_store import assert_no_leftovers, package_bytes, store_tag

from orvanta.backtest import _pkg
from orvanta.backtest._store import LOCK_FILE, STAGING_PREFIX
from orvanta.exceptions import QuantError

TESTS = Path(__file__).resolve().parent
DAMAGED = "回测基准数据包损坏,无法解压"
MIB = 1 << 20


def snapshot(root: Path) -> dict[str, bytes | None]:
    out = {}
    for path in sorted(root.rglob("*")):
        if path.name != LOCK_FILE:
            out[path.relative_to(root).as_posix()] = path.read_bytes() if path.is_file() else None
    return out


@pytest.fixture
def installed(tmp_path):
    """A store installed from the package of tag 1; returns (store, work dir)."""
    store = tmp_path / "store"
    store.mkdir()
    archive = tmp_path / "first.zip"
    archive.write_bytes(package_bytes(1, tmp_path))
    _pkg._extract_zip(archive, store)
    assert store_tag(store) == 1
    return store, tmp_path


def test_reinstall_replaces_the_store_and_removes_the_old_files(installed):
    store, work = installed
    archive = work / "second.zip"
    archive.write_bytes(package_bytes(2, work))
    _pkg._extract_zip(archive, store)
    assert store_tag(store) == 2
    assert_no_leftovers(store)


@pytest.mark.parametrize("kind", DAMAGE_KINDS)
def test_damaged_package_leaves_the_old_store_as_it_was(installed, kind):
    store, work = installed
    (store / "notes").mkdir()  # a directory the store already has
    before = snapshot(store)
    archive = work / "damaged.zip"
    archive.write_bytes(damaged(kind, package_bytes(2, work)))
    with pytest.raises(QuantError) as info:
        _pkg._extract_zip(archive, store)
    assert str(info.value) == DAMAGED
    assert info.value.__cause__ is not None
    assert snapshot(store) == before
    assert store_tag(store) == 1


def test_entry_under_a_file_of_the_store_is_refused_before_anything_moves(installed):
    store, work = installed
    (store / "notes").write_bytes(b"a file of the store")
    before = snapshot(store)
    archive = work / "pkg.zip"
    package = package_bytes(2, work)
    with zipfile.ZipFile(archive, "w") as zf:
        with zipfile.ZipFile(io.BytesIO(package)) as src:
            for info in src.infolist():
                zf.writestr(info.filename, src.read(info))
        zf.writestr("notes/more", b"m")
    with pytest.raises(QuantError, match=f"^{DAMAGED}$"):
        _pkg._extract_zip(archive, store)
    assert snapshot(store) == before


def test_the_store_machinery_is_not_installed_from_a_package(installed):
    store, work = installed
    lock = store / LOCK_FILE
    inode = lock.stat().st_ino
    package = package_bytes(2, work)
    archive = work / "with-lock.zip"
    archive.write_bytes(repack(package, add=[(LOCK_FILE, b"from the package")]))
    _pkg._extract_zip(archive, store)  # zipped from a store directory: the lock is skipped
    assert store_tag(store) == 2
    assert lock.stat().st_ino == inode and lock.read_bytes() == b""

    name = f"{STAGING_PREFIX}x/evil"
    archive.write_bytes(repack(package, add=[(name, b"e")]))
    with pytest.raises(QuantError, match=f"^回测基准数据包含非法路径条目: {name}$"):
        _pkg._extract_zip(archive, store)


def zip_bomb(path: Path, unpacked_mib: int) -> Path:
    zeros = bytes(MIB)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        with zf.open("datasets/bomb.bin", "w", force_zip64=True) as entry:
            for _ in range(unpacked_mib):
                entry.write(zeros)
    return path


def many_entries(path: Path, count: int) -> Path:
    with zipfile.ZipFile(path, "w") as zf:
        for i in range(count):
            zf.writestr(f"many/{i}.txt", b"x")
    return path


@pytest.mark.parametrize(
    "make, bound",
    [
        (lambda p: zip_bomb(p, 500), "max_ratio"),
        (lambda p: many_entries(p, 20_000), "max_entries"),
    ],
    ids=["500-MiB-bomb", "20000-entries"],
)
def test_bombs_are_refused_before_anything_is_written(installed, make, bound):
    store, work = installed
    archive = make(work / "bomb.zip")
    before = snapshot(store)
    started = time.monotonic()
    with pytest.raises(QuantError, match=f"^{DAMAGED}$") as info:
        _pkg._extract_zip(archive, store)
    assert bound in str(info.value.__cause__)
    assert time.monotonic() - started < 10  # refused from the directory, not by unpacking
    assert snapshot(store) == before


@pytest.mark.parametrize(
    "bounds, refused",
    [
        ({"max_entries": "count"}, False),
        ({"max_entries": "count-1"}, "max_entries"),
        ({"max_unpacked_bytes": "total"}, False),
        ({"max_unpacked_bytes": "total-1"}, "max_unpacked_bytes"),
        ({"max_ratio": 0.5}, False),  # under the floor: small packages are never refused
    ],
    ids=["entries-at-bound", "entries-over", "bytes-at-bound", "bytes-over", "ratio-floor"],
)
def test_bounds_are_parameters(installed, bounds, refused):
    store, work = installed
    archive = work / "second.zip"
    archive.write_bytes(package_bytes(2, work))
    infos = zipfile.ZipFile(archive).infolist()
    sizes = {"count": len(infos), "total": sum(i.file_size for i in infos)}
    kwargs = {}
    for name, value in bounds.items():
        if isinstance(value, str):
            base, _, minus = value.partition("-")
            value = sizes[base] - int(minus or 0)
        kwargs[name] = value
    if refused:
        with pytest.raises(QuantError, match=f"^{DAMAGED}$") as info:
            _pkg._extract_zip(archive, store, **kwargs)
        assert refused in str(info.value.__cause__)
        assert store_tag(store) == 1
    else:
        _pkg._extract_zip(archive, store, **kwargs)
        assert store_tag(store) == 2


def test_the_ratio_bound_applies_past_the_floor(installed, monkeypatch):
    store, work = installed
    archive = work / "second.zip"
    archive.write_bytes(package_bytes(2, work))
    monkeypatch.setattr(_pkg, "_UNPACK_RATIO_FLOOR", 0)
    with pytest.raises(QuantError, match=f"^{DAMAGED}$") as info:
        _pkg._extract_zip(archive, store, max_ratio=1.0)
    assert "max_ratio" in str(info.value.__cause__)


@pytest.mark.parametrize(
    "kwargs, error",
    [({"max_entries": -1}, ValueError), ({"max_ratio": 0}, ValueError)],
    ids=["negative-entries", "zero-ratio"],
)
def test_bad_bounds_are_refused(installed, kwargs, error):
    store, work = installed
    with pytest.raises(error):
        _pkg._extract_zip(work / "first.zip", store, **kwargs)


# Installs the two packages in turn until it is killed.
ENDLESS_INSTALL = textwrap.dedent(
    """
    import sys
    from orvanta.backtest import _pkg
    store, *archives = sys.argv[1:]
    print("ready", flush=True)
    for i in range(10_000):
        _pkg._extract_zip(archives[i % len(archives)], store)
    """
)


def large_packages(work: Path) -> list[Path]:
    paths = []
    for tag in (10, 20):
        path = work / f"pkg-{tag}.zip"
        path.write_bytes(package_bytes(tag, work, rows=400, cols=500))
        paths.append(path)
    return paths


def test_killed_installs_leave_the_old_or_the_new_store_and_nothing_after_the_next(installed):
    store, work = installed
    archives = large_packages(work)
    rng = random.Random(5)
    seen = set()
    for _ in range(6):
        proc = subprocess.Popen(
            [sys.executable, "-c", ENDLESS_INSTALL, str(store), *map(str, archives)],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.02, 0.6))
        finally:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        seen.add(store_tag(store))
    assert seen <= {1, 10, 20}
    _pkg._extract_zip(archives[0], store)
    assert store_tag(store) == 10
    assert_no_leftovers(store)


def test_interrupted_install_removes_its_staging_directory(installed, monkeypatch):
    store, work = installed
    archive = large_packages(work)[0]
    before = snapshot(store)
    from orvanta.backtest import _store

    def interrupt(staging):
        assert any(Path(staging).rglob("*.bin"))
        raise KeyboardInterrupt

    monkeypatch.setattr(_store, "check_staged_store", interrupt)
    with pytest.raises(KeyboardInterrupt):
        _pkg._extract_zip(archive, store)
    assert snapshot(store) == before
    assert not [p for p in store.iterdir() if p.name.startswith(STAGING_PREFIX)]


# Loads the store again and again, keeping the last loads, and checks every kept load still
# holds its data after each new one: a file truncated under a mapping kills it with SIGBUS.
READER = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, {tests!r})
    import numpy as np
    from tagged_store import DATASETS
    from orvanta.backtest._store import BinaryPreparedDataStoreBase

    store = BinaryPreparedDataStoreBase(sys.argv[1])
    deadline = time.monotonic() + float(sys.argv[2])
    kept, loads, tags = [], 0, set()
    while time.monotonic() < deadline:
        loaded = store.load(mmap=True)
        tag = loaded["meta"]["tag"]
        kept = (kept + [(tag, loaded["data"])])[-8:]
        for want, data in kept:
            for key in DATASETS:
                values = data[key].to_numpy()
                assert values.min() == values.max() == want, (key, want)
        loads += 1
        tags.add(tag)
    print(loads, sorted(tags))
    """
).format(tests=str(TESTS))


def test_reader_keeps_reading_correct_data_while_another_process_reinstalls(installed):
    store, work = installed
    archives = large_packages(work)
    _pkg._extract_zip(archives[0], store)
    reader = subprocess.Popen(
        [sys.executable, "-c", READER, str(store), "6"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    installer = subprocess.Popen(
        [sys.executable, "-c", ENDLESS_INSTALL, str(store), *map(str, archives)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        out, err = reader.communicate(timeout=120)
    finally:
        os.kill(installer.pid, signal.SIGKILL)
        installer.wait(timeout=10)
    assert reader.returncode == 0, (reader.returncode, err[-2000:])
    loads, tags = out.split(maxsplit=1)
    assert int(loads) > 10
    assert store_tag(store) in {10, 20}
