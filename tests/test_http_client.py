import email.utils
import threading
import time

import httpx
import pytest
from loopback import LoopbackServer, Response, drip, endless, free_port, signature_ok

from orvanta._http import API_PREFIX, HttpClient
from orvanta.exceptions import NetworkError

SECRET = "server-secret"
KEY = "AK-test"


def signed(handler):
    """Wrap a handler so that unsigned or wrongly signed requests get 401."""

    def check(request):
        if request.headers.get("X-Api-Key") != KEY or not signature_ok(SECRET, request):
            return Response.error(401, "签名校验失败", "bad_signature")
        return handler(request)

    return check


def client(url, secret=SECRET, **kw):
    return HttpClient(url, KEY, secret, backoff=0.01, timeout=5, **kw)


def test_get_sends_sorted_form_encoded_params_and_returns_data():
    with LoopbackServer(signed(lambda r: Response.data({"echo": r.params}))) as srv:
        params = {"zeta": "a b/c", "date": "2024-01-02", "n": 3}
        answer = client(srv.url).get(API_PREFIX + "/calendar/next", params=params)
    assert answer == {"echo": {"zeta": "a b/c", "date": "2024-01-02", "n": "3"}}
    request = srv.requests[0]
    assert request.target == "/api/v1/calendar/next?date=2024-01-02&n=3&zeta=a+b%2Fc"


def test_bad_secret_is_refused_with_network_error():
    with LoopbackServer(signed(lambda r: Response.data(1))) as srv:
        with pytest.raises(NetworkError, match="401.*签名校验失败") as info:
            client(srv.url, secret="wrong").get("/api/v1/quota")
    assert info.value.status == 401


def test_streamed_post_body_arrives_in_chunks():
    chunks = [b"ab", b"", b"cde" * 1000, b"f"]

    def handler(request):
        assert request.json() == {"factor": ["alpha1"], "名": "值"}
        assert request.headers["Content-Type"] == "application/json"
        return Response(200, iter(chunks), chunked=True)

    with LoopbackServer(signed(handler)) as srv:
        with client(srv.url).stream_post_iter(
            "/api/v1/factors/stream", {"factor": ["alpha1"], "名": "值"}
        ) as it:
            got = list(it)
    assert b"".join(got) == b"".join(chunks)
    assert len([c for c in got if c]) >= 2


def test_5xx_is_retried_then_raised():
    with LoopbackServer(lambda r: Response.error(503, "busy")) as srv:
        with pytest.raises(NetworkError, match="503"):
            client(srv.url, retries=2).get("/api/v1/quota")
    assert len(srv.requests) == 3
    nonces = {r.headers["X-Nonce"] for r in srv.requests}
    assert len(nonces) == 3, "every retry must be signed afresh"


def test_transient_5xx_recovers():
    answers = iter([Response.error(502, "gateway"), Response.data([1, 2])])
    with LoopbackServer(lambda r: next(answers)) as srv:
        assert client(srv.url, retries=1).get("/api/v1/stocks") == [1, 2]


def test_connection_refused_raises_network_error():
    with pytest.raises(NetworkError, match="连接失败") as info:
        client(f"http://127.0.0.1:{free_port()}", retries=1).get("/api/v1/quota")
    assert info.value.cause is not None


@pytest.mark.parametrize(
    "response",
    [
        pytest.param(Response(200, b"not json"), id="not-json"),
        pytest.param(Response.json([1, 2]), id="no-envelope"),
        pytest.param(Response.error(404, "no such path"), id="404"),
    ],
)
def test_bad_answers_raise_network_error(response):
    with LoopbackServer(lambda r: response) as srv:
        with pytest.raises(NetworkError):
            client(srv.url, retries=0).get("/api/v1/quota")


def test_failed_stream_answer_raises_with_service_message():
    with LoopbackServer(lambda r: Response.error(400, "factor 不存在")) as srv:
        with pytest.raises(NetworkError, match="400.*factor 不存在"):
            with client(srv.url).stream_post_iter("/api/v1/factors/stream", {}) as it:
                list(it)


def test_stream_dropped_midway_raises_network_error():
    body = [b"x" * 1000] * 10
    with LoopbackServer(lambda r: Response(200, body, chunked=True, drop_after=2500)) as srv:
        with pytest.raises(NetworkError):
            with client(srv.url).stream_post_iter("/api/v1/factors/stream", {}) as it:
                list(it)


def test_leaving_stream_by_exception_releases_connection():
    released = threading.Event()

    def handler(request):
        if request.method == "GET":
            return Response.data("ok")

        def endless():
            try:
                for _ in range(10_000):  # bounded; never reached when the client lets go
                    yield b"y" * 65536
            finally:
                released.set()

        return Response(200, endless(), chunked=True)

    # One pooled connection only: if the stream kept it, the GET below would time out.
    transport = httpx.HTTPTransport(limits=httpx.Limits(max_connections=1))
    with LoopbackServer(handler) as srv:
        http = HttpClient(srv.url, KEY, SECRET, timeout=10, retries=0, transport=transport)
        with pytest.raises(RuntimeError, match="stop"):
            with http.stream_post_iter("/api/v1/factors/stream", {}) as it:
                next(it)
                raise RuntimeError("stop")
        assert http.get("/api/v1/quota") == "ok"
        assert released.wait(10)


@pytest.mark.parametrize(
    "body",
    [
        pytest.param(lambda: drip(b" ", 0.2, 200), id="drip"),
        pytest.param(lambda: drip(b"", 0.2, 100), id="silent"),
    ],
)
def test_timeout_bounds_the_whole_get_call(body):
    with LoopbackServer(lambda r: Response(200, body(), chunked=True)) as srv:
        http = HttpClient(srv.url, KEY, SECRET, timeout=1.0, retries=0)
        start = time.monotonic()
        with pytest.raises(NetworkError, match="超时|读取应答失败"):
            http.get("/api/v1/quota")
        elapsed = time.monotonic() - start
    assert elapsed < 2.5, f"a 1 s call ran {elapsed:.1f} s"


def test_retries_and_their_waits_stay_within_the_call_timeout():
    slow = Response.error(503, "busy", "busy")
    with LoopbackServer(lambda r: slow) as srv:
        http = HttpClient(srv.url, KEY, SECRET, timeout=0.5, retries=50, backoff=0.1)
        start = time.monotonic()
        with pytest.raises(NetworkError):
            http.get("/api/v1/quota")
    assert time.monotonic() - start < 1.5
    assert len(srv.requests) < 10


@pytest.mark.parametrize(
    "response",
    [
        pytest.param(Response(200, endless(), chunked=True), id="endless-chunked"),
        pytest.param(Response(200, b"[" + b"1," * 600_000 + b"1]"), id="declared-too-long"),
        pytest.param(Response(500, endless(), chunked=True), id="endless-error-answer"),
    ],
)
def test_answers_past_the_size_cap_are_refused(response):
    with LoopbackServer(lambda r: response) as srv:
        http = client(srv.url, retries=0, max_json_bytes=1 << 20)
        with pytest.raises(NetworkError, match="1048576 字节上限"):
            http.get("/api/v1/quota")


def test_answer_at_the_size_cap_is_read():
    data = list(range(100_000))
    answer = Response.data(data)
    with LoopbackServer(lambda r: answer) as srv:
        http = client(srv.url, retries=0, max_json_bytes=len(answer.body))
        assert http.get("/api/v1/quota") == data


def http_date(seconds_ahead: float) -> str:
    return email.utils.formatdate(time.time() + seconds_ahead, usegmt=True)


@pytest.mark.parametrize(
    "retry_after, cap, least, most",
    [
        ("1", 30.0, 0.9, 3.0),
        (lambda: http_date(2), 30.0, 0.9, 4.0),
        ("3600", 0.3, 0.25, 2.0),
        (lambda: http_date(-60), 30.0, 0.0, 1.0),
    ],
    ids=["seconds", "http-date", "capped", "date-in-the-past"],
)
def test_429_with_retry_after_is_retried_after_the_bounded_wait(retry_after, cap, least, most):
    answers = iter(
        [
            Response.error(429, "slow down", "rate_limited"),
            Response.data({"ok": True}),
        ]
    )

    def handler(request):
        answer = next(answers)
        if answer.status == 429:
            value = retry_after() if callable(retry_after) else retry_after
            answer.headers["Retry-After"] = value
        return answer

    with LoopbackServer(handler) as srv:
        http = client(srv.url, retries=1, max_retry_after=cap)
        start = time.monotonic()
        assert http.get("/api/v1/quota") == {"ok": True}
        elapsed = time.monotonic() - start
    assert least <= elapsed < most
    assert len(srv.requests) == 2


@pytest.mark.parametrize("retry_after", [None, "soon"], ids=["absent", "unparsable"])
def test_429_without_a_usable_retry_after_is_raised_at_once(retry_after):
    answer = Response.error(429, "今日流量配额已用完", "quota_exceeded")
    if retry_after:
        answer.headers["Retry-After"] = retry_after
    with LoopbackServer(lambda r: answer) as srv:
        with pytest.raises(NetworkError, match="429") as info:
            client(srv.url, retries=2).get("/api/v1/quota")
    assert info.value.status == 429
    assert len(srv.requests) == 1


@pytest.mark.parametrize(
    "path, params, target",
    [
        ("/api/v1/q", {"aa": "1", b"a": "2", "c": b"\xff\x00"}, "/api/v1/q?a=2&aa=1&c=%FF%00"),
        (
            "/api/v1/q",
            {"é": "ü", "z": "x", b"\xc3\xa0": "y"},
            "/api/v1/q?z=x&%C3%A0=y&%C3%A9=%C3%BC",
        ),
        ("/api/v1/名字", {"n": 3}, "/api/v1/%E5%90%8D%E5%AD%97?n=3"),
        ("/api/v1/a b;c#d", None, "/api/v1/a%20b%3Bc%23d"),
    ],
    ids=["bytes-and-str-keys", "non-ascii-keys", "non-ascii-path", "reserved-in-path"],
)
def test_queries_are_signed_exactly_as_sent(path, params, target):
    with LoopbackServer(signed(lambda r: Response.data(r.target))) as srv:
        assert client(srv.url).get(path, params=params) == target
    assert srv.requests[0].target == target


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({1: "x"}, TypeError, "query key must be str or bytes, not int"),
        ({"a": None}, TypeError, "query value must be str, bytes, int or float, not NoneType"),
        ({"a": ["x"]}, TypeError, "not list"),
        ({"a": "\ud800"}, ValueError, "not valid Unicode"),
        ({"a": "x" * 100_000}, ValueError, "fewer or shorter parameters"),
    ],
    ids=["int-key", "none-value", "list-value", "lone-surrogate", "100-kB-value"],
)
def test_unsendable_queries_are_refused_before_anything_is_sent(params, error, message):
    with LoopbackServer(lambda r: Response.data(1)) as srv:
        with pytest.raises(error, match=message):
            client(srv.url).get("/api/v1/quota", params=params)
    assert srv.requests == []
