"""Zip archives damaged in the ways a package can arrive: bytes of the records edited in
place (CRC, sizes, method, flags, compressed data), entries the file system refuses, and
packages whose store does not hold together."""

from __future__ import annotations

import io
import json
import struct
import zipfile

CENTRAL = b"PK\x01\x02"
END = b"PK\x05\x06"


def central_records(data: bytes) -> dict[str, int]:
    """Entry name -> offset of its central directory record."""
    end = data.rfind(END)
    count, _, start = struct.unpack("<HII", data[end + 10 : end + 20])
    out = {}
    pos = start
    for _ in range(count):
        assert data[pos : pos + 4] == CENTRAL
        name_len, extra_len, comment_len = struct.unpack("<HHH", data[pos + 28 : pos + 34])
        out[data[pos + 46 : pos + 46 + name_len].decode()] = pos
        pos += 46 + name_len + extra_len + comment_len
    return out


def edit(data: bytes, name: str, central: dict[int, bytes], local: dict[int, bytes]) -> bytes:
    """The archive with bytes of ``name``'s central record and local header replaced
    (offsets within each record)."""
    buf = bytearray(data)
    record = central_records(data)[name]
    header = zipfile.ZipFile(io.BytesIO(data)).getinfo(name).header_offset
    for base, changes in ((record, central), (header, local)):
        for offset, value in changes.items():
            buf[base + offset : base + offset + len(value)] = value
    return bytes(buf)


def flip_data(data: bytes, name: str) -> bytes:
    """The archive with bytes in the middle of ``name``'s compressed data changed."""
    info = zipfile.ZipFile(io.BytesIO(data)).getinfo(name)
    name_len, extra_len = struct.unpack(
        "<HH", data[info.header_offset + 26 : info.header_offset + 30]
    )
    start = info.header_offset + 30 + name_len + extra_len
    buf = bytearray(data)
    middle = start + info.compress_size // 3
    for i in range(middle, middle + max(4, info.compress_size // 3)):
        buf[i] ^= 0x5A
    return bytes(buf)


def repack(data: bytes, drop=(), replace=None, add=()) -> bytes:
    """The archive's entries re-zipped, without ``drop``, with ``replace[name]`` as new
    bytes and ``add`` (name, bytes) pairs appended."""
    replace = replace or {}
    out = io.BytesIO()
    with (
        zipfile.ZipFile(io.BytesIO(data)) as src,
        zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst,
    ):
        for info in src.infolist():
            if info.filename not in drop:
                dst.writestr(info.filename, replace.get(info.filename, src.read(info)))
        for name, content in add:
            dst.writestr(name, content)
    return out.getvalue()


def damaged(kind: str, package: bytes) -> bytes:
    """``package`` (a tagged store's zip) damaged as ``kind`` says."""
    names = zipfile.ZipFile(io.BytesIO(package)).namelist()
    entry = next(n for n in names if n.startswith("datasets/m03"))
    info = zipfile.ZipFile(io.BytesIO(package)).getinfo(entry)
    if kind == "bad-deflate":
        return flip_data(repack(package, replace={entry: bytes(range(256)) * 800}), entry)
    if kind == "bad-crc":
        crc = struct.pack("<I", info.CRC ^ 0xFFFF)
        return edit(package, entry, {16: crc}, {14: crc})
    if kind == "size-overstated":
        return edit(package, entry, {24: struct.pack("<I", info.file_size + 4096)}, {})
    if kind == "size-understated":
        return edit(package, entry, {24: struct.pack("<I", info.file_size // 2)}, {})
    if kind == "unsupported-method":
        return edit(package, entry, {10: struct.pack("<H", 99)}, {8: struct.pack("<H", 99)})
    if kind == "encrypted":
        flags = struct.pack("<H", info.flag_bits | 0x1)
        return edit(package, entry, {8: flags}, {6: flags})
    if kind == "over-long-name":
        return repack(package, add=[("x" * 300 + ".bin", b"data")])
    if kind == "entry-under-a-file":
        return repack(package, add=[("notes", b"n"), ("notes/more", b"m")])
    if kind == "file-where-the-store-has-a-directory":
        return repack(package, add=[("datasets", b"not a directory")])
    if kind == "dataset-missing":
        return repack(package, drop=[entry])
    if kind == "manifest-size-wrong":
        manifest = json.loads(zipfile.ZipFile(io.BytesIO(package)).read("manifest.json"))
        manifest["files"][entry]["size"] += 1
        return repack(package, replace={"manifest.json": json.dumps(manifest).encode()})
    if kind == "metadata-not-a-store":
        return repack(package, replace={"metadata.pkl": b"not a pickle"})
    raise AssertionError(kind)


DAMAGE_KINDS = [
    "bad-deflate",
    "bad-crc",
    "size-overstated",
    "size-understated",
    "unsupported-method",
    "encrypted",
    "over-long-name",
    "entry-under-a-file",
    "file-where-the-store-has-a-directory",
    "dataset-missing",
    "manifest-size-wrong",
    "metadata-not-a-store",
]
