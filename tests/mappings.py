"""Where an array's values live: the file whose memory mapping holds them, if any."""

from __future__ import annotations

from pathlib import Path

import numpy as np


def mapped_file(array: np.ndarray) -> str | None:
    """The file whose mapping holds the array's data (from /proc/self/maps), or None."""
    address = array.__array_interface__["data"][0]
    for line in Path("/proc/self/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        low, high = (int(x, 16) for x in fields[0].split("-"))
        if low <= address < high:
            return fields[5] if len(fields) == 6 and fields[5].startswith("/") else None
    return None
