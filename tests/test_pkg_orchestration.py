"""Installing the benchmark package end to end: the service answer, the transfer through
temp/benchmark.part, unpacking, clean-up and recovery on the next call."""

from __future__ import annotations

import hashlib
import io
import logging
import random
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

import pytest
from damaged_zips import DAMAGE_KINDS, damaged
from loopback import LoopbackServer, Response, signature_ok
from package_server import etag_of, file_response, header, part_record, write_part
from tagged_store import package_bytes, store_tag

from orvanta._http import API_PREFIX, HttpClient
from orvanta.backtest import _pkg
from orvanta.backtest._store import LOCK_FILE
from orvanta.client import OrvantaClient
from orvanta.exceptions import NetworkError, QuantError

SECRET = "server-secret"
KEY = "AK-test"
META_PATH = API_PREFIX + "/backtest-data/benchmark-data"


TAG = 7.0
with tempfile.TemporaryDirectory() as _work:
    PACKAGE = package_bytes(TAG, Path(_work), rows=200, cols=100)
DEFAULT_ANSWER = object()


class Service:
    """The data service's address endpoint and a file host in one loopback server."""

    def __init__(self, answer=DEFAULT_ANSWER, package=PACKAGE, **file_options):
        self.answer = answer
        self.package = package
        self.file_options = file_options
        self.drop_after = None

    def __call__(self, request):
        if request.path == META_PATH:
            if header(request, "X-Api-Key") != KEY or not signature_ok(SECRET, request):
                return Response.error(401, "签名校验失败")
            if isinstance(self.answer, Response):
                return self.answer
            answer = self.answer
            if answer is DEFAULT_ANSWER:
                answer = {"download_url": f"  {self.url}/files/pkg.zip \n", "expires_in": 60}
            return Response.data(answer)
        if request.path == "/files/pkg.zip":
            response = file_response(self.package, request, **self.file_options)
            response.drop_after = self.drop_after
            return response
        return Response(404, b"")

    def __enter__(self):
        self.server = LoopbackServer(self).__enter__()
        self.url = self.server.url
        return self

    def __exit__(self, *exc):
        self.server.__exit__(*exc)

    @property
    def requests(self):
        return self.server.requests

    def file_requests(self):
        return [r for r in self.requests if r.path == "/files/pkg.zip"]

    def http(self):
        return HttpClient(self.url, KEY, SECRET, timeout=5, retries=0)


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def test_installs_through_the_client_and_removes_the_part_file(home, caplog):
    caplog.set_level(logging.INFO, logger="orvanta")
    with Service() as svc:
        store = OrvantaClient(svc.http()).download_benchmark_package(
            "~/.orvanta/backtest_data/enviroment_data"
        )
    assert store == home / ".orvanta" / "backtest_data" / "enviroment_data"
    assert "~" not in str(store)
    assert store_tag(store) == TAG
    temp = home / ".orvanta" / "backtest_data" / "temp"
    # Only the lock file stays: removing it could let two installers hold different locks.
    assert [p.name for p in temp.iterdir()] == ["benchmark.part.lock"]
    assert [r.message for r in caplog.records if r.name == "orvanta"] == [
        "开始下载回测基准数据包",
        "回测基准数据包下载完成",
    ]
    (package_request,) = svc.file_requests()
    # A bare GET: the service's credentials never go to the file host.
    for name in ("X-Api-Key", "X-Signature", "X-Nonce", "X-Timestamp", "Range"):
        assert header(package_request, name) is None
    assert [r.path for r in svc.requests] == [META_PATH, "/files/pkg.zip"]


@pytest.mark.parametrize(
    "answer",
    [
        {"download_url": "   "},
        {"content_type": "application/zip"},
        {"download_url": None},
        {"download_url": 42},
        {},
        None,
        [],
    ],
    ids=["blank", "missing", "null", "not-text", "empty-object", "null-answer", "empty-list"],
)
def test_no_usable_address_raises_before_touching_the_store(home, answer):
    with Service(answer) as svc:
        with pytest.raises(QuantError) as info:
            _pkg.download_benchmark_package(svc.http(), home / "data" / "store")
    assert str(info.value) == "服务端未返回有效的回测基准数据下载地址"
    assert type(info.value) is QuantError
    assert list(home.iterdir()) == []
    assert svc.file_requests() == []


@pytest.mark.parametrize(
    "content_type",
    [None, "", "   ", " application/zip \t"],
    ids=["absent", "empty", "blank", "padded"],
)
def test_zip_content_types_are_accepted(home, content_type):
    with Service() as svc:
        answer = {"download_url": svc.url + "/files/pkg.zip"}
        if content_type is not None:
            answer["content_type"] = content_type
        svc.answer = answer
        store = _pkg.download_benchmark_package(svc.http(), str(home / "store"))
    assert (store / "metadata.pkl").exists()


@pytest.mark.parametrize(
    "content_type, named",
    [(" application/x-tar ", "application/x-tar"), ("application/ZIP", "application/ZIP")],
)
def test_other_content_types_are_refused(home, content_type, named):
    with Service() as svc:
        svc.answer = {"download_url": svc.url + "/files/pkg.zip", "content_type": content_type}
        with pytest.raises(QuantError, match=f"^不支持的回测基准数据包格式: {named}$"):
            _pkg.download_benchmark_package(svc.http(), home / "store")
    assert svc.file_requests() == []
    assert list(home.iterdir()) == []


def test_service_errors_propagate_unchanged(home):
    with Service(Response.error(403, "额度不足", "quota")) as svc:
        with pytest.raises(NetworkError, match="403.*额度不足"):
            _pkg.download_benchmark_package(svc.http(), home / "store")
    assert list(home.iterdir()) == []


def interrupted_install(svc, store) -> bytes:
    """Install into ``store`` with the connection dropped halfway; the part file's bytes."""
    svc.drop_after = len(svc.package) // 2
    with pytest.raises(NetworkError, match="^下载回测基准数据失败: 网络错误$"):
        _pkg.download_benchmark_package(svc.http(), store)
    svc.drop_after = None
    return (store.parent / "temp" / "benchmark.part").read_bytes()


def test_interrupted_transfer_leaves_the_part_file_and_the_next_call_resumes(home, monkeypatch):
    monkeypatch.setattr(_pkg, "_DOWNLOAD_CHUNK_SIZE", 4096)
    part = home / "data" / "temp" / "benchmark.part"
    with Service() as svc:
        kept = interrupted_install(svc, home / "data" / "store")
        assert 0 < len(kept) < len(PACKAGE) and PACKAGE.startswith(kept)
        assert [p.name for p in (home / "data" / "store").iterdir()] == []

        store = _pkg.download_benchmark_package(svc.http(), home / "data" / "store")
    assert [header(r, "Range") for r in svc.file_requests()] == [None, f"bytes={len(kept)}-"]
    assert store_tag(store) == TAG
    assert not part.exists()


def test_complete_part_file_from_an_earlier_attempt_is_unpacked(home):
    part = home / "temp" / "benchmark.part"
    part.parent.mkdir()
    with Service() as svc:
        url = svc.url + "/files/pkg.zip"
        write_part(part, PACKAGE, url, store=str(home / "store"), etag=etag_of(PACKAGE))
        store = _pkg.download_benchmark_package(svc.http(), home / "store")
    assert [header(r, "Range") for r in svc.file_requests()] == [f"bytes={len(PACKAGE)}-"]
    assert (store / "metadata.pkl").exists()
    assert not part.exists()


def test_damaged_download_is_discarded_so_the_next_call_starts_afresh(home):
    part = home / "temp" / "benchmark.part"
    with Service(package=b"<html>an error page served as the package</html>") as svc:
        with pytest.raises(QuantError, match="^回测基准数据包损坏,无法解压$"):
            _pkg.download_benchmark_package(svc.http(), home / "store")
        assert not part.exists()

        svc.package = PACKAGE
        store = _pkg.download_benchmark_package(svc.http(), home / "store")
    assert [header(r, "Range") for r in svc.file_requests()] == [None, None]
    assert (store / "metadata.pkl").exists()


def test_package_with_an_escaping_entry_is_refused_and_discarded(home):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr("metadata.pkl", b"m")
        zf.writestr("../evil.txt", b"x")
    with Service(package=buf.getvalue()) as svc:
        with pytest.raises(QuantError, match="^回测基准数据包含非法路径条目: ../evil.txt$"):
            _pkg.download_benchmark_package(svc.http(), home / "store")
    assert not (home / "evil.txt").exists()
    assert [p.name for p in (home / "store").iterdir()] == [LOCK_FILE]
    assert not (home / "temp" / "benchmark.part").exists()


def package_with(tag: float) -> bytes:
    """A tagged store's package, with incompressible padding so that it takes a while."""
    with tempfile.TemporaryDirectory() as work:
        buf = io.BytesIO(package_bytes(tag, Path(work)))
    with zipfile.ZipFile(buf, "a") as zf:
        zf.writestr("padding.bin", random.Random(tag).randbytes(400_000))
    return buf.getvalue()


def declared(svc, **fields):
    return {"download_url": svc.url + "/files/pkg.zip", **fields}


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize(
    "fields, error, message",
    [
        ({"size": len(PACKAGE), "sha256": sha(PACKAGE)}, None, None),
        ({"size": len(PACKAGE), "sha256": " " + sha(PACKAGE).upper()}, None, None),
        ({"sha256": "0" * 64}, QuantError, "^回测基准数据包损坏,无法解压$"),
        ({"size": len(PACKAGE) - 1}, NetworkError, "超过 .* 字节的上限 \\(max_bytes\\)"),
        ({"size": len(PACKAGE) + 1}, NetworkError, "数据包不完整"),
        ({"size": -5}, QuantError, "^服务端返回的回测基准数据包大小无效: -5$"),
        ({"size": "big"}, QuantError, "大小无效: 'big'"),
        ({"sha256": "abc"}, QuantError, "^服务端返回的回测基准数据包校验值无效: 'abc'$"),
    ],
    ids=[
        "matching",
        "hash-in-upper-case",
        "other-hash",
        "smaller-size",
        "larger-size",
        "negative-size",
        "text-size",
        "short-hash",
    ],
)
def test_the_declared_size_and_hash_bound_and_check_the_download(home, fields, error, message):
    with Service() as svc:
        svc.answer = declared(svc, **fields)
        if error is None:
            store = _pkg.download_benchmark_package(svc.http(), home / "store")
            assert store_tag(store) == TAG
            return
        with pytest.raises(error, match=message):
            _pkg.download_benchmark_package(svc.http(), home / "store")
    assert not (home / "store" / "metadata.pkl").exists()
    if "sha256" in fields and error is QuantError and "损坏" in message:
        assert not (home / "temp" / "benchmark.part").exists()


def test_an_interrupted_download_for_one_store_is_not_resumed_for_another(home, monkeypatch):
    monkeypatch.setattr(_pkg, "_DOWNLOAD_CHUNK_SIZE", 4096)
    part = home / "data" / "temp" / "benchmark.part"
    with Service() as svc:
        assert interrupted_install(svc, home / "data" / "store_a")
        assert part_record(part)["store"] == str(home / "data" / "store_a")

        svc.drop_after = None
        svc.package = package_with(2.0)
        store_b = _pkg.download_benchmark_package(svc.http(), home / "data" / "store_b")
    assert [header(r, "Range") for r in svc.file_requests()] == [None, None]
    assert store_tag(store_b) == 2.0
    assert list((home / "data" / "store_a").iterdir()) == []


INSTALL = """
import sys
from orvanta._http import HttpClient
from orvanta.backtest._pkg import download_benchmark_package

url, store = sys.argv[1], sys.argv[2]
http = HttpClient(url, "AK-test", "server-secret", timeout=30, retries=0)
download_benchmark_package(http, store, deadline=60)
"""


class SlowService(Service):
    """Sends its package in small pieces with pauses, so that two installs overlap."""

    def __call__(self, request):
        response = super().__call__(request)
        if request.path == "/files/pkg.zip" and response.status in (200, 206):
            body = response.body
            pieces = [body[i : i + 8192] for i in range(0, len(body), 8192)]
            response.body = (time.sleep(0.01) or piece for piece in pieces)
            response.headers["Content-Length"] = str(len(body))
        return response


def test_concurrent_installs_into_sibling_stores_each_get_their_own_package(home):
    tags = {"a": 1.0, "b": 2.0}
    services = {name: SlowService(package=package_with(tag)) for name, tag in tags.items()}
    with services["a"], services["b"]:
        for round_no in range(3):
            procs = {
                name: subprocess.Popen(
                    [sys.executable, "-c", INSTALL, svc.url, str(home / f"store_{name}")],
                    stderr=subprocess.PIPE,
                )
                for name, svc in services.items()
            }
            for name, proc in procs.items():
                _, err = proc.communicate(timeout=120)
                assert proc.returncode == 0, (round_no, name, err.decode()[-2000:])
            for name, tag in tags.items():
                assert store_tag(home / f"store_{name}") == tag
    assert not (home / "temp" / "benchmark.part").exists()


HOLD_LOCK = """
import fcntl, sys, time
fd = open(sys.argv[1], "a")
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(60)
"""


def test_an_installer_waits_for_the_part_file_lock_only_until_its_deadline(home):
    temp = home / "temp"
    temp.mkdir()
    part = temp / "benchmark.part"
    part.write_bytes(b"another installer's bytes")
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD_LOCK, str(temp / "benchmark.part.lock")],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "locked"
        with Service() as svc:
            start = time.monotonic()
            with pytest.raises(QuantError, match="另一个安装正在使用 .*benchmark.part") as info:
                _pkg.download_benchmark_package(svc.http(), home / "store", deadline=0.5)
            assert time.monotonic() - start < 3
            assert svc.file_requests() == []
        assert not isinstance(info.value, NetworkError)
        assert part.read_bytes() == b"another installer's bytes"
    finally:
        holder.kill()
        holder.wait(timeout=10)


def test_the_client_passes_the_bounds_on(home):
    with Service() as svc:
        client = OrvantaClient(svc.http())
        with pytest.raises(NetworkError, match="100 字节的上限"):
            client.download_benchmark_package(home / "store", max_bytes=100)
        store = client.download_benchmark_package(home / "store", deadline=30, stall_timeout=5)
    assert store_tag(store) == TAG


@pytest.mark.parametrize("kind", DAMAGE_KINDS)
def test_every_unpack_failure_is_the_damaged_error_and_discards_the_part_file(home, kind):
    part = home / "temp" / "benchmark.part"
    with Service(package=damaged(kind, PACKAGE)) as svc:
        with pytest.raises(QuantError, match="^回测基准数据包损坏,无法解压$"):
            _pkg.download_benchmark_package(svc.http(), home / "store")
        assert not part.exists()
        svc.package = PACKAGE
        store = _pkg.download_benchmark_package(svc.http(), home / "store")
    assert store_tag(store) == TAG


def test_the_unpack_bounds_and_lock_wait_are_passed_on(home):
    part = home / "temp" / "benchmark.part"
    with Service() as svc:
        with pytest.raises(QuantError, match="^回测基准数据包损坏,无法解压$") as info:
            _pkg.download_benchmark_package(svc.http(), home / "store", max_entries=2)
        assert "max_entries=2" in str(info.value.__cause__)
        assert not part.exists()
        with pytest.raises(ValueError, match="lock_timeout"):
            _pkg.download_benchmark_package(svc.http(), home / "store", lock_timeout=-1)
        store = _pkg.download_benchmark_package(
            svc.http(), home / "store", max_unpacked_bytes=10**9, max_ratio=50, lock_timeout=5
        )
    assert store_tag(store) == TAG


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"max_entries": -1}, ValueError, "max_entries must be >= 0"),
        ({"max_unpacked_bytes": "1"}, TypeError, "max_unpacked_bytes"),
        ({"max_ratio": 0}, ValueError, "max_ratio must be > 0"),
        ({"lock_timeout": -1}, ValueError, "lock_timeout must be a finite number"),
        ({"lock_timeout": "5"}, TypeError, "lock_timeout must be float"),
    ],
    ids=["negative-entries", "text-bytes", "zero-ratio", "negative-wait", "text-wait"],
)
def test_bad_unpack_options_are_refused_before_the_download(home, options, error, message):
    with Service() as svc:
        with pytest.raises(error, match=message):
            _pkg.download_benchmark_package(svc.http(), home / "store", **options)
        assert svc.file_requests() == []
