"""What convert reads a source's first bytes from: the descriptor of a local file, or a remote
object (s3://, http(s)://) that the native module reads by range."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator, Mapping
from typing import Any

from . import _durable, _remote


def pread(source: Any, length: int, offset: int) -> bytes:
    """Up to `length` bytes at `offset` (fewer only at the end)."""
    if isinstance(source, int):
        return os.pread(source, length, offset)
    return source.pread(length, offset)


@contextlib.contextmanager
def opened(path: str, storage_options: Mapping[str, Any] | None = None) -> Iterator[tuple[Any, str]]:
    """(source, name) of `path`: a remote object and its location as messages name it, or the
    descriptor of a regular file (closed after the block) and the path."""
    if _remote.is_remote(path):
        remote = _remote.open_remote(path, storage_options)
        yield remote, remote.name
        return
    with _durable.open_regular(path) as file:
        yield file.fileno(), path
