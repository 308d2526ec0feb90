"""Serving a package file from the loopback server, with or without byte ranges."""

from __future__ import annotations

import hashlib
import json
import re

from loopback import Request, Response


def header(request: Request, name: str) -> str | None:
    """A request header by case-insensitive name."""
    wanted = name.lower()
    for key, value in request.headers.items():
        if key.lower() == wanted:
            return value
    return None


def etag_of(data: bytes) -> str:
    return '"' + hashlib.sha256(data).hexdigest()[:16] + '"'


def file_response(
    data: bytes,
    request: Request,
    *,
    honour_range: bool = True,
    etag: bool = True,
    honour_if_range: bool = True,
) -> Response:
    """The answer of a static file server: 206 for an open-ended Range it can serve, 416 past
    the end, 200 with the whole file otherwise (or always, when ranges are not honoured).

    The file carries a strong ETag (unless ``etag`` is false); a Range whose If-Range names
    another one is answered with the whole file, as a server does for a changed file (unless
    ``honour_if_range`` is false)."""
    tag = etag_of(data) if etag else None
    base = {"Accept-Ranges": "bytes", **({"ETag": tag} if tag else {})}
    wanted = header(request, "Range")
    match = re.fullmatch(r"bytes=(\d+)-", wanted or "")
    validator = header(request, "If-Range") if honour_if_range else None
    if not honour_range or match is None or (validator is not None and validator != tag):
        return Response(200, data, base)
    start = int(match.group(1))
    if start >= len(data):
        return Response(416, b"", {**base, "Content-Range": f"bytes */{len(data)}"})
    headers = {**base, "Content-Range": f"bytes {start}-{len(data) - 1}/{len(data)}"}
    return Response(206, data[start:], headers)


def write_part(dest, data: bytes, url: str, **fields) -> None:
    """A part file holding ``data`` and the record an earlier transfer of ``url`` leaves
    beside it: served with the ETag of ``file_response`` (override with ``etag=...``), for no
    particular store, unless ``fields`` say otherwise."""
    record = {
        "address": url,
        "store": None,
        "size": None,
        "sha256": None,
        "etag": None,
        "last_modified": None,
    }
    record.update(fields)
    dest.write_bytes(data)
    dest.with_name(dest.name + ".json").write_text(json.dumps(record))


def part_record(dest):
    """The record beside the part file ``dest`` (None when there is none)."""
    path = dest.with_name(dest.name + ".json")
    return json.loads(path.read_text()) if path.exists() else None
