"""Whole ZELK files from and to numpy arrays, under the names the package's first interface gave
them: `save`, `load`, `amend` and `parse`.

A thin layer over the one front end: `save` and `amend` are `zelkio.save` and `zelkio.amend`
(same options, same defaults), `load` is `zelkio.load` into numpy arrays with the dtypes numpy
lacks given as pairs `(dtype_name, array)` of their holder type (`BF16` in a `uint16` array,
`F8_E5M2`, `F8_E4M3` and `F8_E8M0` in `uint8` arrays, each element's bytes exactly as stored),
which `save` takes back: `metadata, tensors = load(a); save(b, tensors, metadata)` copies a file's
tensors and metadata.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _native, frameworks, reading
from ._format import BYTE_SHUFFLED, CHECKSUM_TYPES, CODEC_ZSTD, ChunkRecord, TensorRecord
from .progress import Progress
from .saving import amend, append_amendment, save

__all__ = [
    "save",
    "load",
    "amend",
    "append_amendment",
    "parse",
    "TensorRecord",
    "ChunkRecord",
    "BYTE_SHUFFLED",
    "CHECKSUM_TYPES",
    "ZSTD",
]

ZSTD = CODEC_ZSTD


def load(
    path: reading.Source,
    *,
    workers: int | None = None,
    progress: Progress = False,
    mmap: bool = reading.DEFAULT_MMAP,
    storage_options: Mapping[str, Any] | None = None,
) -> tuple[dict[str, Any], dict[str, Any]]:
    """`zelkio.load` of every tensor with the dtypes numpy lacks as (dtype_name, array) pairs of
    their holder type; `F4` as ("F4", array) of its packed bytes. Options as for `zelkio.load`."""
    return reading.load(
        path,
        framework=frameworks.NumpyFramework(real_dtypes=False),
        workers=workers,
        progress=progress,
        mmap=mmap,
        storage_options=storage_options,
    )


def parse(fd: int, path: str, file_size: int | None = None) -> dict[str, Any]:
    """The parse of the ZELK file open at `fd`, read up to `file_size` (default: its whole size),
    as `cpp.parse_metadata_fd` gives it but with every dtype the package knows and the tensor
    records in a table that makes each record tuple when asked for. Raises FormatError for a
    file that is not a valid container."""
    return _native.parse_zelk_fd(fd, path, os.fstat(fd).st_size if file_size is None else file_size)
