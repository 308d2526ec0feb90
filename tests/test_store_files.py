"""What a store reads from its own files, which may come from a downloaded package: dataset
paths confined to the datasets folder, damaged headers and metadata reported as store
errors, and mapped datasets that hold no file descriptor."""

from __future__ import annotations

import contextlib
import os
import pickle
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from tagged_store import store_tag, tagged_payload

from orvanta.backtest._store import BinaryPreparedDataStoreBase, PreparedDataStoreError

TESTS = Path(__file__).resolve().parent


@pytest.fixture
def store(tmp_path):
    s = BinaryPreparedDataStoreBase(tmp_path / "store")
    s.write_payload(tagged_payload(5))
    return s


def rewrite_metadata(store, change) -> None:
    metadata = store.load_metadata()
    change(metadata)
    store.metadata_path.write_bytes(pickle.dumps(metadata))


@contextlib.contextmanager
def time_limit(seconds: float):
    """Interrupts a call that blocks (a FIFO opened for reading waits for a writer)."""

    def expire(signum, frame):
        raise TimeoutError(f"blocked for more than {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def _outside_copy(store, entry):
    """A valid copy of the dataset file outside the datasets folder."""
    outside = store.store_dir.parent / "outside.bin"
    shutil.copyfile(store.store_dir / entry["file"], outside)
    return outside


def hostile_file(case, store, entry):
    datasets = store.store_dir / "datasets"
    if case == "absolute":
        return str(_outside_copy(store, entry))
    if case == "dotdot":
        _outside_copy(store, entry)
        return "datasets/../../outside.bin"
    if case == "metadata-file":
        return "metadata.pkl"
    if case == "symlink-out":
        (datasets / "link.bin").symlink_to(_outside_copy(store, entry))
        return "datasets/link.bin"
    if case == "fifo":
        os.mkfifo(datasets / "pipe.bin")
        return "datasets/pipe.bin"
    if case == "symlink-to-fifo":
        os.mkfifo(datasets / "pipe.bin")
        (datasets / "link.bin").symlink_to(datasets / "pipe.bin")
        return "datasets/link.bin"
    if case == "dev-stdin":
        return "/dev/stdin"
    if case == "directory":
        (datasets / "sub").mkdir()
        return "datasets/sub"
    if case == "datasets-folder":
        return "datasets"
    if case == "not-text":
        return 42
    raise AssertionError(case)


HOSTILE = [
    "absolute",
    "dotdot",
    "metadata-file",
    "symlink-out",
    "fifo",
    "symlink-to-fifo",
    "dev-stdin",
    "directory",
    "datasets-folder",
    "not-text",
]


@pytest.mark.parametrize("case", HOSTILE)
@pytest.mark.parametrize("mmap", [True, False], ids=["mmap", "read"])
def test_dataset_paths_must_name_a_regular_file_inside_the_datasets_folder(store, case, mmap):
    entry = store.load_metadata()["datasets"]["m03"]
    file = hostile_file(case, store, entry)
    rewrite_metadata(store, lambda m: m["datasets"]["m03"].update(file=file))
    with time_limit(10), pytest.raises(PreparedDataStoreError, match="m03") as info:
        store.load(mmap=mmap)
    assert repr(file) in str(info.value)
    with time_limit(10), pytest.raises(PreparedDataStoreError):
        store.verify()


def test_a_dotdot_that_stays_inside_the_datasets_folder_is_fine(store):
    entry = store.load_metadata()["datasets"]["m03"]
    name = entry["file"].split("/")[-1]
    rewrite_metadata(
        store, lambda m: m["datasets"]["m03"].update(file=f"datasets/../datasets/{name}")
    )
    assert store_tag(store.store_dir) == 5


def _flip(path: Path, offset: int, data: bytes) -> None:
    raw = bytearray(path.read_bytes())
    raw[offset : offset + len(data)] = data
    path.write_bytes(bytes(raw))


def damage_file(case, store):
    entry = store.load_metadata()["datasets"]["m01"]
    path = store.store_dir / entry["file"]
    rows = entry["rows"]
    if case == "codes-not-utf8":
        _flip(path, 64 + rows * 8, b"\xff\xfe")
    elif case == "dates-not-ascii":
        _flip(path, 64, b"\xc3\xa9")
    elif case == "code-width-zero":
        _flip(path, 32, struct.pack("<Q", 0))
    elif case == "unknown-dtype":
        _flip(path, 8, struct.pack("<I", 9))
    elif case == "entry-not-a-dict":
        rewrite_metadata(store, lambda m: m["datasets"].update(m01="datasets/x.bin"))
    elif case == "entry-without-rows":
        rewrite_metadata(store, lambda m: m["datasets"]["m01"].pop("rows"))
    elif case == "rows-as-text":
        rewrite_metadata(store, lambda m: m["datasets"]["m01"].update(rows=str(rows)))
    elif case == "series-names-mismatch":
        rewrite_metadata(
            store,
            lambda m: m["datasets"]["m01"].update(kind="series_dict", series_names=["a"] * 3),
        )
    elif case == "metadata-is-a-fifo":
        store.metadata_path.unlink()
        os.mkfifo(store.metadata_path)
    else:
        raise AssertionError(case)
    header_cases = {"codes-not-utf8", "dates-not-ascii", "code-width-zero", "unknown-dtype"}
    return path if case in header_cases else None


@pytest.mark.parametrize(
    "case",
    [
        "codes-not-utf8",
        "dates-not-ascii",
        "code-width-zero",
        "unknown-dtype",
        "entry-not-a-dict",
        "entry-without-rows",
        "rows-as-text",
        "series-names-mismatch",
        "metadata-is-a-fifo",
    ],
)
def test_damaged_store_files_raise_a_store_error_naming_the_file(store, case):
    path = damage_file(case, store)
    with time_limit(10), pytest.raises(PreparedDataStoreError) as info:
        store.load()
    named = str(path) if path is not None else str(store.metadata_path)
    assert named in str(info.value)


def test_damaged_manifest_raises_a_store_error(store):
    store.manifest_path.write_bytes(b'{"files": {"datasets/x.bin": 3}, "metadata.pkl": {}}')
    with pytest.raises(PreparedDataStoreError):
        store.verify()


KEPT_LOADS = textwrap.dedent(
    """
    import os, resource, sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    from tagged_store import open_descriptors
    from orvanta.backtest._store import BinaryPreparedDataStoreBase

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    store = BinaryPreparedDataStoreBase(sys.argv[1])
    before = open_descriptors()
    kept = [store.load(mmap=True) for _ in range(int(sys.argv[2]))]
    assert open_descriptors() - before < 10, open_descriptors() - before
    total = sum(float(np.asarray(f.to_numpy()).sum()) for k in kept for f in k["data"].values())
    print(len(kept), total)
    """
).format(tests=str(TESTS))


def test_thousands_of_kept_mmap_loads_fit_under_a_1024_descriptor_limit(tmp_path):
    datasets = 4  # 4400 mappings in all
    payload = tagged_payload(1.0, rows=5, cols=4)
    payload["data"] = {f"d{i:02d}": payload["data"]["m00"] for i in range(datasets)}
    BinaryPreparedDataStoreBase(tmp_path / "store").write_payload(payload)
    loads = 1100
    result = subprocess.run(
        [sys.executable, "-c", KEPT_LOADS, str(tmp_path / "store"), str(loads)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    count, total = result.stdout.split()
    assert int(count) == loads and float(total) == loads * datasets * 5 * 4
