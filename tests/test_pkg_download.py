"""The resumable package transfer against a real HTTP server on 127.0.0.1."""

from __future__ import annotations

import hashlib
import json
import os
import re
import time
from pathlib import Path

import httpx
import pytest
from loopback import LoopbackServer, Response, drip, endless, free_port
from package_server import etag_of, file_response, header, part_record, write_part
from tqdm import tqdm

from orvanta.backtest import _pkg
from orvanta.exceptions import NetworkError, QuantError

DATA = os.urandom(300_000)
TAG = etag_of(DATA)


@pytest.fixture
def bars(monkeypatch):
    """Every progress bar the download creates, still able to draw."""
    made: list[tqdm] = []

    class Recording(tqdm):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.kwargs = kwargs
            made.append(self)

    monkeypatch.setattr(_pkg, "tqdm", Recording)
    return made


@pytest.fixture
def small_chunks(monkeypatch):
    monkeypatch.setattr(_pkg, "_DOWNLOAD_CHUNK_SIZE", 1000)


def ranges(request):
    return [header(r, "Range") for r in request]


def serve(data=DATA, **kw):
    return LoopbackServer(lambda r: file_response(data, r, **kw))


@pytest.mark.parametrize(
    "handler, total",
    [
        (lambda r: file_response(DATA, r), len(DATA)),
        (lambda r: Response(200, iter([DATA[:1000], DATA[1000:]]), chunked=True), None),
        (
            lambda r: (
                Response(302, b"", {"Location": "/pkg.zip"})
                if r.path == "/old"
                else file_response(DATA, r)
            ),
            len(DATA),
        ),
    ],
    ids=["content-length", "no-content-length", "redirect"],
)
@pytest.mark.parametrize("part", [None, b""], ids=["no-part-file", "empty-part-file"])
def test_fresh_download_sends_no_range(tmp_path, bars, handler, total, part):
    dest = tmp_path / "benchmark.part"
    if part is not None:
        dest.write_bytes(part)
    with LoopbackServer(handler) as srv:
        _pkg._stream_download(srv.url + "/old", dest)
    assert dest.read_bytes() == DATA
    assert ranges(srv.requests) == [None] * len(srv.requests)
    (bar,) = bars
    assert (bar.total, bar.initial, bar.n) == (total, 0, len(DATA))


def test_resume_appends_the_206_part_and_starts_the_bar_at_the_part_size(tmp_path, bars):
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        write_part(dest, DATA[:123_457], srv.url + "/pkg.zip", etag=TAG)
        _pkg._stream_download(srv.url + "/pkg.zip", dest=dest)
    assert dest.read_bytes() == DATA
    assert ranges(srv.requests) == ["bytes=123457-"]
    assert header(srv.requests[0], "If-Range") == TAG
    (bar,) = bars
    assert (bar.initial, bar.total, bar.n) == (123_457, len(DATA), len(DATA))


def test_ignored_range_rewrites_the_file_from_the_start(tmp_path, bars):
    dest = tmp_path / "benchmark.part"
    with serve(honour_range=False) as srv:
        stale = b"stale bytes of some other file" * 10_000  # longer than DATA
        write_part(dest, stale, srv.url + "/pkg.zip", etag=TAG)
        _pkg._stream_download(srv.url + "/pkg.zip", dest)
    assert dest.read_bytes() == DATA
    assert ranges(srv.requests) == [f"bytes={300_000}-"]
    assert (bars[0].initial, bars[0].total) == (0, len(DATA))


def test_part_starting_elsewhere_restarts_from_byte_zero(tmp_path):
    def handler(request):
        if header(request, "Range"):  # a part that does not continue the file
            return Response(206, DATA[10:], {"Content-Range": f"bytes 10-{len(DATA) - 1}/*"})
        return Response(200, DATA)

    dest = tmp_path / "benchmark.part"
    with LoopbackServer(handler) as srv:
        write_part(dest, DATA[:5000], srv.url, etag=TAG)
        _pkg._stream_download(srv.url, dest)
    assert dest.read_bytes() == DATA
    assert ranges(srv.requests) == ["bytes=5000-", None]


def test_416_naming_a_smaller_package_fetches_it_afresh(tmp_path):
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        write_part(dest, DATA + b"left over from a longer package", srv.url, etag=TAG)
        _pkg._stream_download(srv.url, dest)
    assert dest.read_bytes() == DATA
    assert ranges(srv.requests) == [f"bytes={len(DATA) + 31}-", None]


def test_416_naming_the_part_size_means_the_transfer_is_complete(tmp_path, bars):
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        write_part(dest, DATA, srv.url, etag=TAG)
        _pkg._stream_download(srv.url, dest)
    assert dest.read_bytes() == DATA
    assert ranges(srv.requests) == [f"bytes={len(DATA)}-"]
    assert bars == []


@pytest.mark.parametrize(
    "response, part, status",
    [
        (Response(404, b"not found"), b"", 404),
        (Response(404, b"not found"), DATA[:100], 404),
        (Response(416, b"", {"Content-Range": "bytes */500"}), DATA[:100], 416),
        (Response(416, b""), DATA[:100], 416),
        (Response(500, b"boom"), DATA[:100], 500),
    ],
    ids=["404", "404-with-part", "416-other-size", "416-no-content-range", "500"],
)
def test_failed_status_raises_network_error_and_keeps_the_part_file(
    tmp_path, response, part, status
):
    dest = tmp_path / "benchmark.part"
    with LoopbackServer(lambda r: response) as srv:
        write_part(dest, part, srv.url + "/pkg.zip", etag=TAG)
        with pytest.raises(NetworkError) as info:
            _pkg._stream_download(srv.url + "/pkg.zip", dest)
    assert str(info.value) == f"下载回测基准数据失败: HTTP {status}"
    assert isinstance(info.value.__cause__, httpx.HTTPStatusError)
    assert info.value.cause is info.value.__cause__
    assert dest.read_bytes() == part


def test_dropped_connection_keeps_written_chunks_and_the_next_call_resumes(tmp_path, small_chunks):
    dest = tmp_path / "benchmark.part"
    headers = {"Content-Length": str(len(DATA)), "ETag": TAG}
    dropped = Response(200, DATA, headers, drop_after=25_500)
    answers = iter([dropped])
    with LoopbackServer(lambda r: next(answers, None) or file_response(DATA, r)) as srv:
        with pytest.raises(NetworkError, match="^下载回测基准数据失败: 网络错误$") as info:
            _pkg._stream_download(srv.url, dest)
        assert isinstance(info.value.__cause__, httpx.HTTPError)
        kept = dest.read_bytes()
        assert 0 < len(kept) <= 25_500 and len(kept) % 1000 == 0
        assert kept == DATA[: len(kept)]

        _pkg._stream_download(srv.url, dest)
    assert ranges(srv.requests) == [None, f"bytes={len(kept)}-"]
    assert dest.read_bytes() == DATA


def test_drop_during_a_resumed_transfer_keeps_appended_chunks(tmp_path, small_chunks):
    dest = tmp_path / "benchmark.part"

    def dropping(request):
        answer = file_response(DATA, request)
        answer.drop_after = 40_000
        return answer

    with LoopbackServer(dropping) as srv:
        write_part(dest, DATA[:50_000], srv.url, etag=TAG)
        with pytest.raises(NetworkError, match="网络错误"):
            _pkg._stream_download(srv.url, dest)
        kept = dest.read_bytes()
        assert 50_000 < len(kept) <= 90_000 and kept == DATA[: len(kept)]
        srv.handler = lambda r: file_response(DATA, r)
        _pkg._stream_download(srv.url, dest)
    assert ranges(srv.requests)[-1] == f"bytes={len(kept)}-"
    assert dest.read_bytes() == DATA


def test_connection_refused_is_a_network_error(tmp_path):
    with pytest.raises(NetworkError, match="^下载回测基准数据失败: 网络错误$") as info:
        _pkg._stream_download(f"http://127.0.0.1:{free_port()}/pkg.zip", tmp_path / "p")
    assert isinstance(info.value.__cause__, httpx.ConnectError)
    assert not (tmp_path / "p").exists()


@pytest.mark.parametrize(
    "dest, error",
    [("{tmp}/missing/benchmark.part", FileNotFoundError), ("/dev/full", OSError)],
    ids=["missing-directory", "disk-full"],
)
def test_file_system_errors_propagate_unchanged(tmp_path, dest, error):
    dest = dest.format(tmp=tmp_path)
    with serve() as srv:
        with pytest.raises(error) as info:
            _pkg._stream_download(srv.url, Path(dest))
    assert not isinstance(info.value, NetworkError)
    assert os.fspath(info.value.filename) == dest


def test_chunks_reach_the_file_before_the_bar_advances(tmp_path, monkeypatch, small_chunks):
    dest = tmp_path / "benchmark.part"
    seen = []

    class Watching(tqdm):
        def update(self, n=1):
            seen.append((n, dest.stat().st_size))
            return super().update(n)

    monkeypatch.setattr(_pkg, "tqdm", Watching)
    with serve() as srv:
        write_part(dest, DATA[:777], srv.url, etag=TAG)
        _pkg._stream_download(srv.url, dest)
    assert dest.read_bytes() == DATA
    steps = [n for n, _ in seen]
    remaining = len(DATA) - 777
    assert steps == [1000] * (remaining // 1000) + [remaining % 1000]
    assert [size for _, size in seen] == [777 + sum(steps[: i + 1]) for i in range(len(steps))]


class Url(str):
    pass


@pytest.mark.parametrize(
    "url, given", [(b"http://x", "bytes"), (Url("http://x"), "Url"), (None, "NoneType")]
)
def test_url_must_be_exactly_str(tmp_path, url, given):
    with pytest.raises(TypeError, match=rf"^url must be str, not .*{given}$"):
        _pkg._stream_download(url, tmp_path / "p")


def test_progress_bar_text_and_throttled_redraws(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(_pkg, "_DOWNLOAD_CHUNK_SIZE", 100)  # 3000 updates
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        write_part(dest, DATA[:100_000], srv.url, etag=TAG)
        _pkg._stream_download(srv.url, dest)
    err = capsys.readouterr().err
    frames = [f for f in re.split(r"[\r\n]", err) if f.strip()]
    # One frame when the bar opens at the part size, one when it closes; none in between
    # because the transfer takes well under the one-second redraw interval.
    assert len(frames) <= 3, frames
    assert frames[0].startswith("下载基准数据  33%|")
    assert frames[-1].startswith("下载基准数据 100%|")
    assert "293k/293k [" in frames[-1]


SHA = hashlib.sha256(DATA).hexdigest()
OTHER = os.urandom(250_000)


def gone(dest):
    return not dest.exists() and part_record(dest) is None


@pytest.mark.parametrize(
    "answer, bounds, message",
    [
        (
            lambda: Response(200, drip(b"d" * 1000, 0.05, 2000), chunked=True),
            {"deadline": 1.0},
            r"超过总时限 1\.0 秒 \(deadline\)",
        ),
        (
            lambda: Response(200, drip(b"s" * 1000, 5.0, 4), chunked=True),
            {"stall_timeout": 0.5},
            r"超过 0\.5 秒没有收到数据 \(stall_timeout\)",
        ),
        (
            lambda: Response(200, endless(), chunked=True),
            {"max_bytes": 2 << 20},
            r"数据包超过 2097152 字节的上限 \(max_bytes\)",
        ),
        (
            lambda: Response(200, endless(count=200), {"Content-Length": str(200 * 65536)}),
            {"max_bytes": 1 << 20},
            r"数据包大小 13107200 字节超过 1048576 字节的上限 \(max_bytes\)",
        ),
        (
            lambda: Response(200, endless(), chunked=True),
            {"size": 1 << 20},
            r"数据包超过 1048576 字节的上限 \(max_bytes\)",
        ),
    ],
    ids=["drip-past-deadline", "stall", "endless-body", "declared-too-large", "past-declared-size"],
)
def test_a_bound_that_is_passed_ends_the_transfer_and_removes_the_part_file(
    tmp_path, answer, bounds, message
):
    dest = tmp_path / "benchmark.part"
    with LoopbackServer(lambda r: answer()) as srv:
        start = time.monotonic()
        with pytest.raises(NetworkError, match="^下载回测基准数据失败: " + message):
            _pkg._stream_download(srv.url, dest, **bounds)
        elapsed = time.monotonic() - start
    assert elapsed < 4.0, f"the transfer ran {elapsed:.1f} s"
    assert gone(dest)


def test_a_206_longer_than_its_content_range_is_refused_before_it_is_appended(tmp_path, bars):
    dest = tmp_path / "benchmark.part"

    def lying(request):
        # Claims 1000 bytes but sends the rest of the file.
        return Response(206, DATA[1000:], {"Content-Range": "bytes 1000-1999/300000", "ETag": TAG})

    with LoopbackServer(lying) as srv:
        write_part(dest, DATA[:1000], srv.url, etag=TAG)
        with pytest.raises(NetworkError, match="超出其 Content-Range 声明的范围"):
            _pkg._stream_download(srv.url, dest)
    assert (bars[0].initial, bars[0].n) == (1000, 1000), "bytes past the range were written"
    assert gone(dest)


@pytest.mark.parametrize("honour_if_range", [True, False], ids=["if-range", "if-range-ignored"])
def test_a_package_changed_between_attempts_is_fetched_from_byte_zero(
    tmp_path, bars, honour_if_range
):
    dest = tmp_path / "benchmark.part"
    with LoopbackServer(lambda r: file_response(OTHER, r, honour_if_range=honour_if_range)) as srv:
        write_part(dest, DATA[:100_000], srv.url, etag=TAG)
        _pkg._stream_download(srv.url, dest)
    assert dest.read_bytes() == OTHER
    first = srv.requests[0]
    assert (header(first, "Range"), header(first, "If-Range")) == ("bytes=100000-", TAG)
    assert ranges(srv.requests[1:]) == [None] * (len(srv.requests) - 1)
    assert part_record(dest)["etag"] == etag_of(OTHER)
    assert bars[-1].initial == 0


@pytest.mark.parametrize(
    "record, call",
    [
        (None, {}),
        ({"address": "elsewhere"}, {}),
        ({"store": "/data/a/store"}, {"store": "/data/b/store"}),
        ({"store": None}, {"store": "/data/b/store"}),
        ({"size": 123}, {"size": len(DATA)}),
        ({"sha256": "0" * 64}, {"sha256": SHA}),
        ({"etag": None}, {}),
        ({"etag": 'W/"weak"'}, {}),
    ],
    ids=[
        "no-record",
        "other-address",
        "other-store",
        "store-unknown",
        "other-size",
        "other-sha256",
        "no-validator",
        "weak-etag-only",
    ],
)
def test_a_part_file_of_another_package_or_store_is_discarded(tmp_path, record, call):
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        url = srv.url + "/pkg.zip"
        if record is None:
            dest.write_bytes(DATA[:5000])
        else:
            fields = {"etag": TAG, **record}
            if fields.get("address") == "elsewhere":
                fields["address"] = srv.url + "/other.zip"
            write_part(dest, DATA[:5000], fields.pop("address", url), **fields)
        _pkg._stream_download(url, dest, **call)
    assert ranges(srv.requests) == [None]
    assert dest.read_bytes() == DATA
    assert part_record(dest)["address"] == url


@pytest.mark.parametrize(
    "record",
    [
        {"address": "elsewhere", "sha256": SHA, "etag": TAG},
        {"sha256": SHA, "etag": None, "last_modified": None},
        {"etag": None, "last_modified": "Mon, 01 Jan 2024 00:00:00 GMT"},
    ],
    ids=["same-sha256-new-address", "sha256-without-validator", "last-modified"],
)
def test_a_part_file_of_the_same_package_is_continued(tmp_path, record):
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        url = srv.url + "/pkg.zip"
        address = srv.url + "/old-token/pkg.zip" if "address" in record else url
        fields = {k: v for k, v in record.items() if k != "address"}
        write_part(dest, DATA[:5000], address, **fields)
        _pkg._stream_download(url, dest, sha256=SHA if "sha256" in record else None)
    assert ranges(srv.requests) == ["bytes=5000-"]
    assert header(srv.requests[0], "If-Range") == (
        record.get("last_modified") or record.get("etag")
    )
    assert dest.read_bytes() == DATA


@pytest.mark.parametrize("part", [b"", DATA[:5000]], ids=["fresh", "resumed"])
def test_a_download_that_does_not_match_its_sha256_is_discarded(tmp_path, part):
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        write_part(dest, part, srv.url, etag=TAG, sha256="f" * 64)
        with pytest.raises(QuantError, match="^回测基准数据包损坏,无法解压$") as info:
            _pkg._stream_download(srv.url, dest, sha256="f" * 64)
    assert type(info.value) is QuantError
    assert gone(dest)


def test_the_record_keeps_no_credentials(tmp_path):
    dest = tmp_path / "benchmark.part"
    with serve() as srv:
        host = srv.url.removeprefix("http://")
        url = f"http://user:pa55word@{host}/pkg.zip?X-Amz-Signature=s1gnature&token=t0ken#frag"
        _pkg._stream_download(url, dest)
    text = dest.with_name("benchmark.part.json").read_text()
    assert json.loads(text)["address"] == f"http://{host}/pkg.zip"
    for secret in ("pa55word", "s1gnature", "t0ken", "user"):
        assert secret not in text


@pytest.mark.parametrize(
    "bounds, error, message",
    [
        ({"max_bytes": 0}, ValueError, "max_bytes must be a positive number of bytes, got 0"),
        ({"max_bytes": True}, TypeError, "max_bytes must be int or None, not bool"),
        ({"max_bytes": 1.5}, TypeError, "max_bytes must be int or None, not float"),
        ({"deadline": 0}, ValueError, "deadline must be a positive number of seconds"),
        ({"deadline": "1"}, TypeError, "deadline must be float or None, not str"),
        ({"stall_timeout": None}, TypeError, "stall_timeout must be float, not NoneType"),
        ({"stall_timeout": float("inf")}, ValueError, "stall_timeout must be a positive"),
    ],
    ids=[
        "zero-bytes",
        "bool-bytes",
        "float-bytes",
        "zero-deadline",
        "text-deadline",
        "no-stall",
        "infinite-stall",
    ],
)
def test_bounds_are_checked_before_anything_is_sent(tmp_path, bounds, error, message):
    with serve() as srv:
        with pytest.raises(error, match=message):
            _pkg._stream_download(srv.url, tmp_path / "p", **bounds)
    assert srv.requests == []
