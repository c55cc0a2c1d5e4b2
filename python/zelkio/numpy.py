"""numpy frontend in the shape of `safetensors.numpy`: `save_file`, `load_file`, `save`, `load`.

BF16 and F8 tensors are ml_dtypes arrays when ml_dtypes is installed; F4 comes as a pair
("F4", uint8 array of its packed bytes), as `zelkio.load` gives it.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _bytes, reading, saving

__all__ = ["load", "load_file", "save", "save_file"]


def save_file(
    tensors: dict[str, Any], filename: str | os.PathLike[str], metadata: dict[str, Any] | None = None, **options: Any
) -> None:
    """Writes the arrays `tensors` (by name, in file order) and `metadata` to a new ZELK file;
    `options` as for `zelkio.save` (level, checksum, chunk_bytes, ...)."""
    saving.save(filename, tensors, metadata, **options)


def load_file(
    filename: str | os.PathLike[str],
    device: str = "cpu",
    *,
    mmap: bool = reading.DEFAULT_MMAP,
    storage_options: Mapping[str, Any] | None = None,
) -> dict[str, Any]:
    """Every tensor of the ZELK file `filename` (or an s3:// or http(s):// location, reached with
    `storage_options`) as numpy arrays by name, in file order, each verified; `mmap` and
    `storage_options` as for `zelkio.open`."""
    return reading.load(filename, framework="numpy", device=device, mmap=mmap, storage_options=storage_options)[1]


def save(tensors: dict[str, Any], metadata: dict[str, Any] | None = None, **options: Any) -> bytes:
    """The bytes of the ZELK file `save_file` would write."""
    return _bytes.save(tensors, metadata, options)


def load(data: bytes) -> dict[str, Any]:
    """Every tensor of the ZELK file whose bytes are `data`, as numpy arrays by name."""
    return _bytes.load(data, "numpy")
