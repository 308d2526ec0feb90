"""Benchmark package install: the staged, locked, atomic install against unpacking in place.

Builds a package of about 512 MiB (a store of random float64 matrices zipped with deflate,
as the service packs it) and re-installs it, alternating, with

- the in-place unpack the installer used to do (``ZipFile.extractall`` over the store), and
- ``_pkg._extract_zip`` (staging directory inside the store, checks, renames, clean-up),

each into its own store that already holds the package, written back to disk (a
re-install). Prints the best and
median throughput in MiB of package per second and their ratio (target >= 0.90: staging
must not copy the data twice), and the CPU time of each install, which other processes on
the machine disturb far less than the wall time. Then times ``load(mmap=True)`` of the
installed store with the descriptor-free mapping against numpy.memmap, the mapping used
before (target: ratio about 1.0). Other engineers share the 2-core machine, so timings
are noisy.

    .venv/bin/python benchmarks/bench_package_install.py [--mib 512] [--rounds 3]
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import tempfile
import time
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd

from orvanta.backtest import _pkg, _store
from orvanta.backtest._store import BinaryPreparedDataStoreBase

MIB = 1 << 20
DATASETS = 8


def build_package(work: Path, mib: int) -> Path:
    cols = 4000
    rows = max(1, mib * MIB // DATASETS // (cols * 8))
    dates = pd.date_range("2000-01-01", periods=rows, freq="D").strftime("%Y%m%d")
    codes = [f"{i:06d}" for i in range(cols)]
    rng = np.random.default_rng(3)
    data = {
        f"m{i}": pd.DataFrame(rng.standard_normal((rows, cols)), index=dates, columns=codes)
        for i in range(DATASETS)
    }
    source = work / "source"
    BinaryPreparedDataStoreBase(source).write_payload({"version": 1, "meta": {}, "data": data})
    del data
    archive = work / "package.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        for path in sorted(p for p in source.rglob("*") if p.is_file()):
            if path.name != _store.LOCK_FILE:
                zf.write(path, path.relative_to(source).as_posix())
    shutil.rmtree(source)
    return archive


def in_place(archive: Path, store: Path) -> None:
    with zipfile.ZipFile(archive) as zf:
        zf.extractall(store)


def staged(archive: Path, store: Path) -> None:
    _pkg._extract_zip(archive, store)


def memmap_mapping(fd: int, offset: int, length: int) -> np.ndarray:
    """The mapping loads used before: numpy.memmap, which keeps a descriptor per mapping."""
    path = os.readlink(f"/proc/self/fd/{fd}")
    return np.memmap(path, dtype=np.uint8, mode="r", offset=offset, shape=(length,))


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def time_loads(store: Path, count: int) -> float:
    reader = BinaryPreparedDataStoreBase(store)
    start = time.perf_counter()
    for _ in range(count):
        loaded = reader.load(mmap=True)
        assert len(loaded["data"]) == DATASETS
    return (time.perf_counter() - start) / count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--loads", type=int, default=100)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="bench-install-"))
    try:
        archive = build_package(work, args.mib)
        size = archive.stat().st_size
        unpacked = sum(i.file_size for i in zipfile.ZipFile(archive).infolist())
        methods = {"extractall in place": in_place, "_extract_zip staged": staged}
        stores = {}
        for name, install in methods.items():
            stores[name] = work / name.split()[0]
            stores[name].mkdir()
            install(archive, stores[name])  # both runs below are re-installs
        times: dict[str, list[float]] = {name: [] for name in methods}
        cpu: dict[str, list[float]] = {name: [] for name in methods}
        for round_no in range(args.rounds):
            order = list(methods.items())
            for name, install in order if round_no % 2 == 0 else order[::-1]:
                # The previous round's files reach the disk first: left dirty, an in-place
                # unpack truncates them before ext4 has even allocated their blocks, a saving
                # no real re-install (days apart) sees.
                os.sync()
                time.sleep(1.0)
                start, start_cpu = time.perf_counter(), cpu_seconds()
                install(archive, stores[name])
                times[name].append(time.perf_counter() - start)
                cpu[name].append(cpu_seconds() - start_cpu)
        load = " ".join(f"{x:.1f}" for x in os.getloadavg())
        print(
            f"package: {size / MIB:.0f} MiB zip, {unpacked / MIB:.0f} MiB unpacked, "
            f"{DATASETS} datasets, {args.rounds} rounds; load average {load}"
        )
        best = {name: size / min(ts) / MIB for name, ts in times.items()}
        median = {name: size / statistics.median(ts) / MIB for name, ts in times.items()}
        for name, ts in times.items():
            runs = ", ".join(f"{size / t / MIB:.0f}" for t in ts)
            print(
                f"  {name:<22} best {best[name]:5.0f} MiB/s, median {median[name]:5.0f} MiB/s"
                f"   (runs: {runs})"
            )
        for name, seconds in cpu.items():
            print(f"  {name:<22} CPU {statistics.median(seconds):.2f} s per install (median)")
        new, old = "_extract_zip staged", "extractall in place"
        cpu_ratio = statistics.median(cpu[old]) / statistics.median(cpu[new])
        print(
            f"  ratio staged / in place: best {best[new] / best[old]:.2f}, "
            f"median {median[new] / median[old]:.2f}, by CPU time {cpu_ratio:.2f} "
            "(target >= 0.90)"
        )

        store = stores[new]
        time_loads(store, 20)
        now, before = [], []
        for _ in range(7):
            now.append(time_loads(store, args.loads))
            _store.map_readonly, kept = memmap_mapping, _store.map_readonly
            try:
                before.append(time_loads(store, args.loads))
            finally:
                _store.map_readonly = kept
        print(
            f"load(mmap=True) of {DATASETS} datasets: descriptor-free {min(now) * 1e3:.2f} ms, "
            f"numpy.memmap {min(before) * 1e3:.2f} ms, ratio {min(now) / min(before):.2f} "
            "(target about 1.0, lower is faster)"
        )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
