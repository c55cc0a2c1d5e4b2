"""torch frontend in the shape of `safetensors.torch`: `save_file`, `load_file`, `save`, `load`."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _bytes, reading, saving
from ._extras import require

require("torch", "zelkio.torch")

__all__ = ["load", "load_file", "load_model", "save", "save_file", "save_model"]


def load_file(
    filename: str | os.PathLike[str],
    device: str | int = "cpu",
    *,
    mmap: bool = reading.DEFAULT_MMAP,
    storage_options: Mapping[str, Any] | None = None,
) -> dict[str, Any]:
    """Every tensor of the ZELK file `filename` (or an s3:// or http(s):// location, reached with
    `storage_options`) as torch tensors on `device`, by name in file order; `mmap` and
    `storage_options` as for `zelkio.open`. `device="meta"` reads the header alone: tensors of
    the right shapes and dtypes with no data, their payloads neither read nor verified."""
    if isinstance(device, int) and not isinstance(device, bool):
        device = f"cuda:{device}"
    return reading.load(filename, framework="torch", device=str(device), mmap=mmap, storage_options=storage_options)[1]


def save_file(
    tensors: dict[str, Any], filename: str | os.PathLike[str], metadata: dict[str, Any] | None = None, **options: Any
) -> None:
    """Writes torch tensors (any device, any strides) and `metadata` to a new ZELK file;
    `options` as for `zelkio.save` (level, checksum, chunk_bytes, ...)."""
    saving.save(filename, tensors, metadata, **options)


def save(tensors: dict[str, Any], metadata: dict[str, Any] | None = None, **options: Any) -> bytes:
    """The bytes of the ZELK file `save_file` would write."""
    return _bytes.save(tensors, metadata, options)


def load(data: bytes) -> dict[str, Any]:
    """Every tensor of the ZELK file whose bytes are `data`, as torch tensors on the CPU."""
    return _bytes.load(data, "torch")


def save_model(
    model: Any, filename: str | os.PathLike[str], metadata: dict[str, Any] | None = None, **options: Any
) -> None:
    """Writes `model.state_dict()` to a new ZELK file. Tied parameters (one tensor under several
    names) are stored once and come back tied."""
    save_file(model.state_dict(), filename, metadata, **options)


def load_model(
    model: Any, filename: str | os.PathLike[str], strict: bool = True, device: str | int = "cpu"
) -> tuple[list[str], list[str]]:
    """Loads the ZELK file `filename` into `model` (`load_state_dict`: parameters keep their
    objects, so tied ones stay tied). Returns (missing keys, unexpected keys); with `strict`, any
    of either raises RuntimeError naming them."""
    result = model.load_state_dict(load_file(filename, device), strict=strict)
    return list(result.missing_keys), list(result.unexpected_keys)
