"""Signed HTTP client of the data service.

Wire protocol (the local sandbox service speaks the same):

* Every request carries ``X-Api-Key`` (the access key) and the three headers of
  :func:`orvanta._signer.sign_request`, computed over exactly the method, path, query string
  and body bytes that are sent. Query strings are form-encoded with their keys sorted, the
  same encoding the signature uses, so the server sees what was signed.
* A GET answer with a 2xx status is a JSON object ``{"data": <value>}``; ``<value>`` (a list,
  a mapping, a text, a number or a truth value) is what :meth:`HttpClient.get` returns.
* A POST to a ``/stream`` path sends a JSON body (UTF-8, ``Content-Type: application/json``)
  and is answered with ``Content-Type: application/vnd.apache.arrow.stream``: an Arrow IPC
  stream sent in chunks as it is produced.
* A failed request is answered with a non-2xx status and a JSON body
  ``{"error": {"code": "<short code>", "message": "<text>"}}``; the client raises
  :class:`~orvanta.exceptions.NetworkError` carrying the status and that message.
"""

from __future__ import annotations

import email.utils
import json
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any
from urllib.parse import quote, quote_plus

import httpx

from orvanta._signer import sign_request
from orvanta.exceptions import NetworkError

API_PREFIX = "/api/v1"

_RETRY_STATUSES = frozenset({500, 502, 503, 504})

#: Largest JSON answer :meth:`HttpClient.get` reads (64 MiB); a longer body is refused.
MAX_JSON_BYTES = 64 << 20
#: Longest wait a 429 answer's ``Retry-After`` may ask for before the call is retried.
MAX_RETRY_AFTER = 30.0
#: Longest request target (path and query) sent; httpx refuses longer addresses.
MAX_TARGET_LENGTH = 65_536

# Characters a path keeps as written; everything else (";", "?", "#", spaces, non-ASCII) is
# percent-encoded so that the path the signature covers is the one on the wire.
_PATH_SAFE = "/%!$&'()*+,:=@-._~"


def _query_bytes(item: object, what: str) -> bytes:
    if isinstance(item, bytes):
        return item
    if isinstance(item, str) or (what == "value" and isinstance(item, (int, float))):
        try:
            return str(item).encode("utf-8")
        except UnicodeEncodeError as exc:
            raise ValueError(f"query {what} {item!r} is not valid Unicode text: {exc}") from None
    allowed = "str or bytes" if what == "key" else "str, bytes, int or float"
    raise TypeError(f"query {what} must be {allowed}, not {type(item).__name__}")


def encode_query(params: dict[Any, Any] | None) -> str:
    """The form-encoded query with keys sorted by their bytes, as the signature encodes it.

    Keys are ``str`` or ``bytes``; values ``str``, ``bytes`` or numbers. ``str`` is taken as
    its UTF-8 bytes and ``bytes`` as they are, so a mix of the two sorts and encodes as one.
    """
    if not params:
        return ""
    pairs = [(_query_bytes(k, "key"), _query_bytes(v, "value")) for k, v in params.items()]
    pairs.sort(key=lambda kv: kv[0])
    return "&".join(f"{quote_plus(k)}={quote_plus(v)}" for k, v in pairs)


def request_target(path: str, params: dict[Any, Any] | None = None) -> str:
    """The path and query exactly as they are sent and signed.

    Raises TypeError/ValueError for a query that cannot be encoded and ValueError for a
    target longer than :data:`MAX_TARGET_LENGTH` characters.
    """
    if not isinstance(path, str):
        raise TypeError(f"path must be str, not {type(path).__name__}")
    target = quote(path, safe=_PATH_SAFE)
    query = encode_query(params)
    if query:
        target = f"{target}?{query}"
    if len(target) > MAX_TARGET_LENGTH:
        raise ValueError(
            f"request to {path} is {len(target)} characters long once encoded, more than the "
            f"{MAX_TARGET_LENGTH} a request address may hold; send fewer or shorter parameters"
        )
    return target


def _retry_after(response: httpx.Response, cap: float) -> float | None:
    """Seconds a 429 answer asks to wait (its delay-seconds or HTTP-date form), at most
    ``cap``; None when the answer names no usable delay."""
    value = response.headers.get("Retry-After", "").strip()
    if not value:
        return None
    if value.isdigit():
        seconds = float(value)
    else:
        try:
            when = email.utils.parsedate_to_datetime(value)
        except (TypeError, ValueError):
            return None
        if when is None or when.tzinfo is None:
            return None
        seconds = when.timestamp() - time.time()
    return min(max(seconds, 0.0), cap)


def _error_text(response: httpx.Response, body: bytes) -> str:
    try:
        payload = json.loads(body)
    except ValueError:
        text = body.decode(response.encoding or "utf-8", "replace")
        return text.strip()[:500] or response.reason_phrase
    if isinstance(payload, dict):
        error = payload.get("error")
        if isinstance(error, dict):
            return str(error.get("message") or error.get("code") or payload)
        if error is not None:
            return str(error)
    return str(payload)[:500]


def _status_error(method: str, path: str, response: httpx.Response, body: bytes) -> NetworkError:
    message = f"{method} {path} 失败: HTTP {response.status_code}: {_error_text(response, body)}"
    return NetworkError(message, status=response.status_code)


def _call_budget(timeout: float | httpx.Timeout | None) -> float | None:
    """Seconds a whole call may take: the number given, or the largest limit of a Timeout."""
    if timeout is None:
        return None
    if isinstance(timeout, httpx.Timeout):
        limits = [t for t in (timeout.connect, timeout.read, timeout.write, timeout.pool) if t]
        return max(limits) if limits else None
    return float(timeout)


class HttpClient:
    """Signed client of the data service at ``base_url``.

    ``timeout`` bounds each whole :meth:`get` call, retries and waits included (a number of
    seconds, or an ``httpx.Timeout`` whose largest limit is the bound); for a stream it
    bounds connecting and each read. GETs are retried (``retries`` more times, with
    exponential back-off from ``backoff`` seconds) on connection failures and 5xx answers,
    and on 429 answers that name a ``Retry-After`` (waiting at most ``max_retry_after``
    seconds); every retry is signed afresh because the service refuses a nonce it has seen.
    A JSON answer longer than ``max_json_bytes`` is refused. POST streams are not retried.
    """

    def __init__(
        self,
        base_url: str,
        access_key: str,
        secret_key: str,
        *,
        timeout: float | httpx.Timeout = 30.0,
        retries: int = 2,
        backoff: float = 0.2,
        max_json_bytes: int = MAX_JSON_BYTES,
        max_retry_after: float = MAX_RETRY_AFTER,
        transport: httpx.BaseTransport | None = None,
    ) -> None:
        self.base_url = base_url.rstrip("/")
        self.access_key = access_key
        self._secret_key = secret_key
        self.retries = max(0, int(retries))
        self.backoff = float(backoff)
        self.max_json_bytes = int(max_json_bytes)
        self.max_retry_after = float(max_retry_after)
        self._budget = _call_budget(timeout)
        self._timeout = timeout
        self._client = httpx.Client(
            base_url=self.base_url, timeout=timeout, transport=transport, trust_env=False
        )

    def close(self) -> None:
        self._client.close()

    def __enter__(self) -> HttpClient:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _headers(self, method: str, target: str, body: bytes | None) -> dict[str, str]:
        headers = sign_request(self._secret_key, method, target, body)
        headers["X-Api-Key"] = self.access_key
        return headers

    def _build(self, method: str, path: str, target: str, **kw: Any) -> httpx.Request:
        """The request for ``target``; ValueError unless httpx sends the target unchanged."""
        try:
            request = self._client.build_request(method, target, **kw)
        except httpx.InvalidURL as exc:
            raise ValueError(f"cannot send a request to {path}: {exc}") from exc
        if request.url.raw_path != target.encode("ascii"):
            raise ValueError(
                f"the request address of {path} would be sent as "
                f"{request.url.raw_path.decode('ascii', 'replace')!r}, not as signed"
            )
        return request

    def _remaining(self, deadline: float | None) -> float | None:
        return None if deadline is None else deadline - time.monotonic()

    def _request_timeout(self, remaining: float | None) -> float | httpx.Timeout:
        if remaining is None:
            return self._timeout
        if isinstance(self._timeout, httpx.Timeout):
            t = self._timeout
            cap = [remaining if x is None else min(x, remaining) for x in (t.connect, t.read)]
            rest = [remaining if x is None else min(x, remaining) for x in (t.write, t.pool)]
            return httpx.Timeout(connect=cap[0], read=cap[1], write=rest[0], pool=rest[1])
        return remaining

    def get(self, path: str, *, params: dict[str, Any] | None = None) -> Any:
        """GET ``path`` with ``params`` as the query; return the answer's decoded ``data``.

        Raises TypeError/ValueError for a query or path that cannot be sent as signed, and
        NetworkError for transport failures, failed answers, an answer longer than
        ``max_json_bytes`` and a call that outlasts ``timeout``.
        """
        target = request_target(path, params)
        deadline = None if self._budget is None else time.monotonic() + self._budget
        for attempt in range(self.retries + 1):
            remaining = self._remaining(deadline)
            if remaining is not None and remaining <= 0:
                raise NetworkError(f"GET {path} 超时: 超过 {self._budget:g} 秒仍未完成")
            request = self._build(
                "GET",
                path,
                target,
                headers=self._headers("GET", target, None),
                timeout=self._request_timeout(remaining),
            )
            try:
                response = self._client.send(request, stream=True)
            except (httpx.ConnectError, httpx.ConnectTimeout) as exc:
                if attempt < self.retries and self._wait(self._backoff(attempt), deadline):
                    continue
                raise NetworkError(f"GET {path} 连接失败: {exc}", cause=exc) from exc
            except httpx.HTTPError as exc:
                raise NetworkError(f"GET {path} 请求失败: {exc}", cause=exc) from exc
            try:
                body = self._read_capped("GET", path, response, deadline)
            finally:
                response.close()
            if attempt < self.retries and self._wait(
                self._retry_delay(attempt, response), deadline
            ):
                continue
            return self._decode(path, response, body)
        raise AssertionError("unreachable")

    def _backoff(self, attempt: int) -> float:
        return self.backoff * (2**attempt)

    def _retry_delay(self, attempt: int, response: httpx.Response) -> float | None:
        """Seconds to wait before retrying ``response``; None when it is not retried."""
        if response.status_code in _RETRY_STATUSES:
            return self._backoff(attempt)
        if response.status_code == 429:
            return _retry_after(response, self.max_retry_after)
        return None

    def _wait(self, seconds: float | None, deadline: float | None) -> bool:
        """Sleep ``seconds`` and return True, unless there is nothing to wait for or the
        wait would outlast the call's deadline."""
        if seconds is None:
            return False
        remaining = self._remaining(deadline)
        if remaining is not None and seconds >= remaining:
            return False
        time.sleep(seconds)
        return True

    def _read_capped(
        self, method: str, path: str, response: httpx.Response, deadline: float | None
    ) -> bytes:
        """The answer's body, refusing one longer than ``max_json_bytes`` or one still
        arriving at the deadline."""
        cap = self.max_json_bytes
        too_long = NetworkError(
            f"{method} {path} 的应答超过 {cap} 字节上限; 请缩小查询范围或调大 max_json_bytes"
        )
        declared = response.headers.get("Content-Length", "")
        if declared.isdigit() and int(declared) > cap:
            raise too_long
        body = bytearray()
        try:
            for piece in response.iter_bytes():
                body += piece
                if len(body) > cap:
                    raise too_long
                remaining = self._remaining(deadline)
                if remaining is not None and remaining <= 0:
                    raise NetworkError(f"{method} {path} 超时: 超过 {self._budget:g} 秒仍未完成")
        except httpx.HTTPError as exc:
            raise NetworkError(f"{method} {path} 读取应答失败: {exc}", cause=exc) from exc
        return bytes(body)

    @staticmethod
    def _decode(path: str, response: httpx.Response, body: bytes) -> Any:
        if not response.is_success:
            raise _status_error("GET", path, response, body)
        try:
            payload = json.loads(body)
        except ValueError as exc:
            raise NetworkError(f"GET {path} 返回了无法解析的内容", cause=exc) from exc
        if not isinstance(payload, dict) or "data" not in payload:
            raise NetworkError(f"GET {path} 返回格式错误: 缺少 data 字段")
        return payload["data"]

    @contextmanager
    def stream_post_iter(self, path: str, body: dict[str, Any]) -> Iterator[Iterator[bytes]]:
        """POST ``body`` as JSON to ``path``; yield an iterator of the answer's byte chunks.

        Leaving the block releases the connection, also when the block raises.
        """
        content = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        target = request_target(path)
        headers = self._headers("POST", target, content)
        headers["Content-Type"] = "application/json"
        request = self._build("POST", path, target, content=content, headers=headers)
        try:
            response = self._client.send(request, stream=True)
        except httpx.HTTPError as exc:
            raise NetworkError(f"POST {path} 请求失败: {exc}", cause=exc) from exc
        try:
            if not response.is_success:
                answer = self._read_capped("POST", path, response, None)
                raise _status_error("POST", path, response, answer)
            yield self._chunks(path, response)
        finally:
            response.close()

    @staticmethod
    def _chunks(path: str, response: httpx.Response) -> Iterator[bytes]:
        try:
            yield from response.iter_bytes()
        except httpx.HTTPError as exc:
            raise NetworkError(f"POST {path} 读取应答失败: {exc}", cause=exc) from exc
