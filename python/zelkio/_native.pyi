"""
zelkio private native module: what the public cpp table does not hold
"""

from __future__ import annotations

import typing

__all__: list[str] = ["append_footer_overlay_fd", "library_versions", "zstd_compress"]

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

def zstd_compress(data: bytes, level: typing.SupportsInt | typing.SupportsIndex = 3) -> bytes:
    """
    One zstd frame of `data` at `level`, exactly as the encoder stores a compressed tensor.
    """
