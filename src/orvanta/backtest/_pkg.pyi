import logging
import os
import ssl
from pathlib import Path
from typing import Final

import httpx as httpx
from tqdm import tqdm as tqdm

from orvanta._http import API_PREFIX as API_PREFIX
from orvanta._http import HttpClient
from orvanta.exceptions import NetworkError as NetworkError
from orvanta.exceptions import QuantError as QuantError

logger: logging.Logger

_DOWNLOAD_TIMEOUT: Final[httpx.Timeout]
_DOWNLOAD_CHUNK_SIZE: Final[int]
_BENCHMARK_DATA_PATH: Final[str]
_SSL_CONTEXT: ssl.SSLContext | None
_CONTENT_TYPE_ZIP: Final[str]
_TEMP_DIR_NAME: Final[str]
_PART_FILE_NAME: Final[str]
_MAX_PACKAGE_BYTES: Final[int]
_PART_LOCK_WAIT: Final[float]
_UNPACK_MAX_ENTRIES: Final[int]
_UNPACK_MAX_BYTES: Final[int]
_UNPACK_MAX_RATIO: Final[float]
_UNPACK_RATIO_FLOOR: Final[int]

def _stream_download(
    url: str,
    dest: Path,
    *,
    store: str | None = None,
    size: int | None = None,
    sha256: str | None = None,
    max_bytes: int | None = None,
    deadline: float | None = None,
    stall_timeout: float = 60.0,
) -> None: ...
def _extract_zip(
    archive: Path,
    store_dir: Path,
    *,
    max_entries: int | None = None,
    max_unpacked_bytes: int | None = None,
    max_ratio: float | None = None,
    lock_timeout: float | None = None,
) -> None: ...
def flatten_single_subdir(store_dir: Path) -> None: ...
def download_benchmark_package(
    http: HttpClient,
    store_dir: str | os.PathLike[str],
    *,
    max_bytes: int | None = None,
    deadline: float | None = None,
    stall_timeout: float = 60.0,
    max_entries: int | None = None,
    max_unpacked_bytes: int | None = None,
    max_ratio: float | None = None,
    lock_timeout: float | None = None,
) -> Path: ...
