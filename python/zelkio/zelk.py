"""Whole ZELK files from and to numpy arrays: `save`, `load` and `amend`.

A tensor is given as a numpy array when numpy has its element type (`F32` is `float32`, `U16` is
`uint16`, `BOOL` is `bool`, ...), and as a pair `(dtype_name, array)` when it has not: `BF16` is
held in a `uint16` array, `F8_E5M2`, `F8_E4M3` and `F8_E8M0` in `uint8` arrays, each element's
bytes exactly as stored. `load` gives tensors back in the same two forms, so
`metadata, tensors = load(a); save(b, tensors, metadata)` copies a file's tensors and metadata.
"""

import os

from . import _bounds, _native, frameworks, reading, saving
from ._format import (
    BYTE_SHUFFLED,
    CHECKSUM_TYPES,
    CODEC_ZSTD,
    INTEGRITY_KEYS,
    PACKED_DTYPES,
    ChunkRecord,
    TensorRecord,
)

__all__ = [
    "save",
    "load",
    "amend",
    "parse",
    "TensorRecord",
    "ChunkRecord",
    "BYTE_SHUFFLED",
    "CHECKSUM_TYPES",
    "ZSTD",
]

HOLDERS = {dtype: holder for dtype, holder in frameworks.HOLDERS.items() if dtype not in PACKED_DTYPES}
NUMPY_DTYPES = frameworks.NUMPY_DTYPES
ZSTD = CODEC_ZSTD


def save(
    path,
    tensors,
    metadata=None,
    *,
    compress=True,
    level=3,
    min_ratio=0.9,
    checksum="crc32",
    alignment=None,
    workers=None,
    progress=False,
):
    """`zelkio.save` without byte shuffle and with this module's first `min_ratio`, so files come
    out as they always have: tensors (name -> array or (dtype_name, array), in file order) and
    `metadata` to a new ZELK file at `path`, each stored as a zstd frame of `level` when that is
    at most `min_ratio` of its raw size, else raw; `checksum` ("crc32", "sha256" or None) over each
    stored payload; `alignment` as in `zelkio.save`. Raises ValueError or TypeError for tensors,
    metadata and options it cannot store. `progress` as in `zelkio.save`."""
    saving.save(
        path,
        tensors,
        metadata,
        compress=compress,
        level=level,
        min_ratio=min_ratio,
        shuffle=None,
        checksum=checksum,
        alignment=alignment,
        workers=workers,
        progress=progress,
    )


def load(path, *, workers=None, progress=False, mmap=reading.DEFAULT_MMAP):
    """Reads a whole ZELK file: returns (metadata, tensors), tensors a dict name -> array in file
    order, each verified against its checksum. Dtypes numpy has come back as plain arrays, the
    others as (dtype_name, array) pairs of their holder type; `F4` as ("F4", array) of its packed
    bytes, one dimension long. Tensors are decoded on `workers` threads (default: one per CPU);
    `progress` as for `save`; `mmap` as for `zelkio.open`."""
    return reading.load(
        path, framework=frameworks.NumpyFramework(real_dtypes=False), workers=workers, progress=progress, mmap=mmap
    )


def amend(path, metadata, *, replace=False, drop=()):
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


def append_amendment(path, metadata, *, replace=False, drop=()):
    """`amend` without its refusal of the package's own keys: what `sign` embeds a signature with."""
    return _native.amend(os.fspath(path), metadata, list(drop), replace, list(INTEGRITY_KEYS))


def parse(fd, path, file_size=None):
    """The parse of the ZELK file open at `fd`, read up to `file_size` (default: its whole size),
    as `cpp.parse_metadata_fd` gives it but with every dtype the package knows and the tensor
    records in a table that makes each record tuple when asked for. Raises FormatError for a
    file that is not a valid container."""
    return _native.parse_zelk_fd(fd, path, os.fstat(fd).st_size if file_size is None else file_size)
