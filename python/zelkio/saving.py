"""Writing ZELK files from numpy arrays and torch tensors in memory (`save`), and amending one's
metadata in place (`amend`).

Each tensor is shuffled, compressed and hashed on worker threads while its bytes are in memory,
and the file is written once: into a new file beside the target that takes its place when whole
and synced (`_native.ReplacementFile`), so a failed save (or a crash) leaves an existing file as it
was and no temporary behind.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Sequence
from typing import Any

from . import _bounds, _native
from ._format import ALIASES_KEY, ALIGNMENT_KEY, CHECKSUM_TYPES, DEFAULT_ALIGNMENT, INTEGRITY_KEYS, LAYOUT_KEYS
from .progress import Progress, reporter

__all__ = ["save", "amend", "DEFAULT_MIN_RATIO", "DEFAULT_SHUFFLE", "DEFAULT_CHUNK_BYTES", "DEFAULT_CHUNK_ABOVE"]

# Measured on real weights (bench/bench_save.py, README): zstd -3 stores F32 at 0.91 of its size
# plain and 0.84 byte-shuffled, BF16 at 0.78 and 0.71. A tensor is kept compressed when that saves
# at least 10 %, which shuffled weights do; below that, decoding would cost more than the bytes saved.
DEFAULT_MIN_RATIO = 0.9
DEFAULT_SHUFFLE = "auto"
SHUFFLE_CHOICES: dict[Any, int] = {None: 0, False: 0, True: 1, "auto": 2}
# Unless told otherwise, a tensor above DEFAULT_CHUNK_ABOVE bytes is stored as chunks of
# DEFAULT_CHUNK_BYTES when it is compressed or checksummed: a slice then reads and verifies only
# its chunks, and one large tensor decodes and verifies on every core. Measured in
# docs/performance.md: from 16 MiB on a chunk decodes as fast as a whole payload, and tensors
# under 64 MiB already keep two cores busy among their neighbours.
DEFAULT_CHUNK_BYTES = 16 << 20
DEFAULT_CHUNK_ABOVE = 64 << 20


def save(
    path: str | os.PathLike[str],
    tensors: dict[str, Any],
    metadata: dict[str, Any] | None = None,
    *,
    compress: bool = True,
    level: int = 3,
    min_ratio: float = DEFAULT_MIN_RATIO,
    shuffle: bool | str | None = DEFAULT_SHUFFLE,
    chunk_bytes: int | None = None,
    checksum: str | None = "crc32",
    alignment: int | None = None,
    workers: int | None = None,
    progress: Progress = False,
) -> None:
    """Writes `tensors` (name -> numpy array, torch tensor on any device, or (dtype_name, holder
    array), in file order) and `metadata` to a new ZELK file at `path`.

    With `compress`, each payload is stored as a zstd frame of `level` when that is at most
    `min_ratio` of its size, else raw. `shuffle` byte-shuffles compressed payloads by their
    element size: True always, "auto" when a sample of the tensor compresses smaller so, None
    never. Tensors above `chunk_bytes` are stored as chunks of about that size, each its own frame
    and checksum (so they decode in parallel and slices read only what they touch); by default
    (None) tensors above 64 MiB are stored as chunks of 16 MiB when compressed or checksummed,
    0 stores every tensor whole. `checksum`
    ("crc32", "sha256" or None) covers each stored payload. `alignment` (default: the metadata's
    `general.alignment`, else 32; a power of two up to 2 MiB) is recorded when not 32. Work runs on
    `workers` threads (default: one per CPU; at most 1024). `progress=True` shows a bar on a terminal; a callable is called as
    progress(done_bytes, total_bytes) as payloads are written. The metadata keys that describe the
    file's directories are set by the writer, not taken from `metadata`. Tensors that are the same
    view of the same memory (tied weights) are stored once: the later names become aliases of the
    first, recorded in the metadata, and come back sharing memory.
    Keys starting with "zelkio." are reserved for the package's own records.
    Raises ValueError or TypeError naming the option, tensor or metadata key it cannot store."""
    if checksum not in CHECKSUM_TYPES:
        raise ValueError(f"checksum must be 'crc32', 'sha256' or None, not {checksum!r}")
    if shuffle not in SHUFFLE_CHOICES or isinstance(shuffle, int) and not isinstance(shuffle, bool):
        raise ValueError(f"shuffle must be True, 'auto' or None, not {shuffle!r}")
    _bounds.require_level(level)
    _bounds.require_chunk_bytes(chunk_bytes)
    _bounds.require_workers(workers)
    if alignment is not None:
        _bounds.require_alignment("alignment", alignment)
    if isinstance(min_ratio, bool) or not isinstance(min_ratio, int | float) or not 0 < min_ratio <= 1:
        raise ValueError(f"min_ratio must be a number in (0, 1], not {min_ratio!r}")
    if not isinstance(tensors, dict):
        raise TypeError(f"tensors must be a dict of name -> tensor, not {type(tensors).__name__}")
    if metadata is not None and not isinstance(metadata, dict):
        raise TypeError(f"metadata must be a dict, not {type(metadata).__name__}")
    metadata = {key: value for key, value in (metadata or {}).items() if key not in LAYOUT_KEYS and key != ALIASES_KEY}
    _bounds.refuse_reserved_keys(metadata)
    if alignment is None:
        alignment = _bounds.require_alignment(
            f"metadata {ALIGNMENT_KEY}", metadata.get(ALIGNMENT_KEY, DEFAULT_ALIGNMENT)
        )
    elif alignment != metadata.get(ALIGNMENT_KEY, alignment):
        raise ValueError(f"metadata {ALIGNMENT_KEY} {metadata[ALIGNMENT_KEY]!r} differs from alignment {alignment}")
    if alignment != DEFAULT_ALIGNMENT:
        metadata[ALIGNMENT_KEY] = alignment

    from .frameworks import element_shape, shared_names, tensor_bytes  # numpy comes with them; `convert` needs none

    arrays, aliases = [], shared_names(tensors)
    for name, value in tensors.items():
        if not isinstance(name, str):
            raise TypeError(f"tensor names must be str, not {type(name).__name__}")
        _bounds.require_text("tensor name", name)
        if name not in aliases:
            arrays.append((name, *tensor_bytes(name, value)))
    if aliases:
        metadata[ALIASES_KEY] = [[alias, target] for alias, target in aliases.items()]
    items = [
        (name, dtype, element_shape(dtype, array), array.ctypes.data, array.nbytes) for name, dtype, array in arrays
    ]

    write_items(
        os.fspath(path),
        items,
        metadata,
        alignment,
        compress=bool(compress),
        level=level,
        min_ratio=float(min_ratio),
        shuffle=SHUFFLE_CHOICES[shuffle],
        chunk_bytes=chunk_bytes,
        checksum_type=CHECKSUM_TYPES[checksum],
        workers=workers or os.cpu_count() or 1,
        progress=progress,
    )


def write_items(
    target: str,
    items: list[tuple[str, str, list[int], int, int]],
    metadata: dict[str, Any],
    alignment: int,
    *,
    compress: bool,
    level: int,
    min_ratio: float,
    shuffle: int,
    chunk_bytes: int | None,
    checksum_type: int,
    workers: int,
    progress: Progress = False,
    advance: Callable[[int], None] | None = None,
    output: _native.ReplacementFile | None = None,
) -> None:
    """The write behind `save`, for callers that hold tensor bytes elsewhere (a mapped file):
    `items` are (name, dtype, shape, address, nbytes) of memory that stays valid during the call;
    options as the native writer takes them, already checked, but for `chunk_bytes` as `save`
    takes it. `advance(nbytes)`, when given, is told of each payload written in place of `progress`.
    With `output` (a ReplacementFile of `target`) the file is written into it and the caller
    commits it."""
    chunk_above = 0
    if chunk_bytes is None:
        chunked = compress or checksum_type != CHECKSUM_TYPES[None]
        chunk_bytes, chunk_above = (DEFAULT_CHUNK_BYTES, DEFAULT_CHUNK_ABOVE) if chunked else (0, 0)
    # The new file vanishes with the process however it ends; the result replaces `target` synced.
    commit = output is None
    with _native.ReplacementFile(target) if commit else contextlib.nullcontext(output) as output:
        total = sum(item[4] for item in items)
        with reporter(progress, total, target) as report:
            _native.write_zelk(
                output.fd,
                target,
                items,
                metadata,
                alignment,
                compress,
                level,
                min_ratio,
                shuffle,
                chunk_bytes,
                checksum_type,
                workers,
                advance or report,
                chunk_above,
            )
        if commit:
            output.commit()


def amend(
    path: str | os.PathLike[str],
    metadata: dict[str, Any],
    *,
    replace: bool = False,
    drop: Sequence[str] = (),
) -> int:
    """Amends the metadata of the ZELK file at `path` without rewriting it: its metadata reads as
    the saved metadata with the earlier amendment and then `metadata` set over it. With `replace`,
    the earlier amendment is dropped instead (the keys only it set fall back to their saved
    values); `drop` names keys of the earlier amendment to leave out (FormatError for a key that
    only the saved metadata holds, which an amendment cannot remove, or that the file lacks). The
    header digest and an embedded signature are carried over whatever `replace` and `drop` say.
    Layout keys such as `general.alignment` cannot be amended, nor the keys starting with "zelkio."
    that hold the package's own records (ValueError). A torn amendment at the end of the
    file (an append cut short) is cut off first; a damaged one raises DamagedAmendmentError.
    Returns the generation of the new amendment (2, 3, ... on a file written by `save`, whose
    header digest amendment is generation 1). One call under the file's exclusive lock: two
    amends never interleave."""
    _bounds.refuse_reserved_keys(metadata)
    return append_amendment(path, metadata, replace=replace, drop=drop)


def append_amendment(
    path: str | os.PathLike[str],
    metadata: dict[str, Any],
    *,
    replace: bool = False,
    drop: Sequence[str] = (),
) -> int:
    """`amend` without its refusal of the package's own keys: what `sign` embeds a signature with."""
    drop = _bounds.name_list("drop", "metadata keys", drop)
    return _native.amend(os.fspath(path), metadata, drop, replace, list(INTEGRITY_KEYS))
