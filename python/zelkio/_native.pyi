"""
zelkio private native module: what the public cpp table does not hold
"""

from __future__ import annotations

import typing

__all__: list[str] = ["append_footer_overlay_fd", "library_versions", "write_zelk", "zstd_compress"]

def append_footer_overlay_fd(
    fd: typing.SupportsInt | typing.SupportsIndex,
    path: str,
    metadata: dict,
    generation: typing.SupportsInt | typing.SupportsIndex,
) -> None:
    """
    Appends an amendment (footer overlay) of `generation` to the ZELK file open for reading and writing at `fd`, after checking that the file parses, and syncs it. The caller holds the file's exclusive lock.
    """

def library_versions() -> dict:
    """
    Versions of the compression and crypto libraries the core was built against.
    """

def write_zelk(
    fd: typing.SupportsInt | typing.SupportsIndex,
    path: str,
    tensors: list,
    metadata: dict,
    alignment: typing.SupportsInt | typing.SupportsIndex,
    compress: bool,
    level: typing.SupportsInt | typing.SupportsIndex,
    min_ratio: typing.SupportsFloat | typing.SupportsIndex,
    shuffle: typing.SupportsInt | typing.SupportsIndex,
    chunk_bytes: typing.SupportsInt | typing.SupportsIndex,
    checksum_type: typing.SupportsInt | typing.SupportsIndex,
    workers: typing.SupportsInt | typing.SupportsIndex,
    progress: typing.Any = None,
) -> None:
    """
    Writes a whole ZELK container into the empty file open at fd (messages name path) from tensors (name, dtype, shape, address, nbytes) whose bytes stay valid during the call. shuffle: 0 never, 1 always, 2 when a sample compresses smaller. progress(logical_bytes) is called after each payload or chunk is written.
    """

def zstd_compress(data: bytes, level: typing.SupportsInt | typing.SupportsIndex = 3) -> bytes:
    """
    One zstd frame of `data` at `level`, exactly as the encoder stores a compressed tensor.
    """
