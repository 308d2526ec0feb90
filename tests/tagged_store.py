"""Stores whose every value names the writer that wrote it, so a reader can tell one writer's
complete data from a mix; used by the tests of concurrent writers, killed writers, readers
during a re-install, and the package install.

A tagged payload holds ``DATASETS`` matrices, each filled with the writer's tag; its meta
records the tag. ``store_tag`` loads a store and returns that tag after checking every
dataset holds it (and nothing else).
"""

from __future__ import annotations

import io
import os
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd

from orvanta.backtest._store import (
    DATASET_DIR,
    LOCK_FILE,
    STAGING_PREFIX,
    BinaryPreparedDataStoreBase,
)

DATASETS = [f"m{i:02d}" for i in range(6)]
COMPONENT_PREFIX = "component_"


def tagged_payload(tag: float, rows: int = 40, cols: int = 30) -> dict:
    dates = pd.date_range("2024-01-01", periods=rows, freq="D").strftime("%Y%m%d")
    codes = [f"{600000 + i:06d}" for i in range(cols)]
    data = {
        key: pd.DataFrame(np.full((rows, cols), float(tag)), index=dates, columns=codes)
        for key in DATASETS
    }
    return {"version": 1, "meta": {"tag": tag}, "data": data}


def store_tag(store_dir: Path, mmap: bool = True) -> float:
    """The one tag of a loadable store; AssertionError when datasets disagree."""
    store = BinaryPreparedDataStoreBase(store_dir)
    loaded = store.load(mmap=mmap)
    tag = loaded["meta"]["tag"]
    base = [k for k in loaded["data"] if not k.startswith(COMPONENT_PREFIX)]
    assert sorted(base) == DATASETS, sorted(loaded["data"])
    for key in base:
        values = np.unique(loaded["data"][key].to_numpy())
        assert values.tolist() == [tag], (key, values[:5], tag)
    return tag


def assert_no_leftovers(store_dir: Path) -> None:
    """Only what the metadata refers to (plus metadata, manifest and the lock file)."""
    store = BinaryPreparedDataStoreBase(store_dir)
    referenced = {e["file"] for e in store.load_metadata()["datasets"].values()}
    present = {f"{DATASET_DIR}/{p.name}" for p in (store_dir / DATASET_DIR).iterdir()}
    assert present == referenced
    top = {p.name for p in store_dir.iterdir()}
    assert top <= {DATASET_DIR, "metadata.pkl", "manifest.json", LOCK_FILE}, top
    assert not any(name.startswith(STAGING_PREFIX) for name in top)


def package_bytes(tag: float, work: Path, rows: int = 40, cols: int = 30) -> bytes:
    """A zipped tagged store, laid out as the benchmark data package is."""
    build = work / f"package-{tag}"
    BinaryPreparedDataStoreBase(build).write_payload(tagged_payload(tag, rows, cols))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        for path in sorted(p for p in build.rglob("*") if p.is_file()):
            rel = path.relative_to(build).as_posix()
            if rel != LOCK_FILE:
                zf.write(path, rel)
    return buf.getvalue()


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))
