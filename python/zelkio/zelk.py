"""Whole ZELK files from and to numpy arrays: `save`, `load` and `amend`.

A tensor is given as a numpy array when numpy has its element type (`F32` is `float32`, `U16` is
`uint16`, `BOOL` is `bool`, ...), and as a pair `(dtype_name, array)` when it has not: `BF16` is
held in a `uint16` array, `F8_E5M2`, `F8_E4M3` and `F8_E8M0` in `uint8` arrays, each element's
bytes exactly as stored. `load` gives tensors back in the same two forms, so
`metadata, tensors = load(a); save(b, tensors, metadata)` copies a file's tensors and metadata.
"""

import os

from . import _durable, _native, _tail, frameworks, integrity, reading, saving
from ._format import (
    BYTE_SHUFFLED,
    CHECKSUM_TYPES,
    CODEC_ZSTD,
    PACKED_DTYPES,
    ChunkRecord,
    TensorRecord,
)
from .errors import FormatError

__all__ = [
    "save",
    "load",
    "amend",
    "parse",
    "TensorRecord",
    "ChunkRecord",
    "decode_into",
    "amendment",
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
    Layout keys such as `general.alignment` cannot be amended. Returns the generation of the new
    amendment (2, 3, ... on a file written by `save`, whose header digest amendment is generation 1)."""
    path = os.fspath(path)
    # One exclusive lock over repair, parse, carry-over and append: two amends never interleave.
    with open(path, "r+b") as file, _durable.locked(file.fileno(), exclusive=True):
        fd = file.fileno()
        _tail.repair_fd(fd, path)
        info = parse(fd, path)
        # The file keeps only the newest amendment, so the values of the one before are carried over.
        earlier = {} if replace else amendment(fd, path, info)
        for key in drop:
            if key in earlier:
                del earlier[key]
            elif key in info["metadata"]:
                raise FormatError(
                    f"{path}: {key} is saved in the file itself, not set by an amendment; an amendment can "
                    "give it another value but cannot remove it"
                )
            else:
                raise FormatError(f"{path}: {key} is not in the file's metadata")
        earlier |= integrity.integrity_metadata(info["metadata"])
        generation = info["footer_overlay"]["generation"] + 1
        _native.append_footer_overlay_fd(fd, path, {**earlier, **metadata}, generation)
    return generation


def parse(fd, path, file_size=None):
    """The parse of the ZELK file open at `fd`, read up to `file_size` (default: its whole size),
    as `cpp.parse_metadata_fd` gives it but with every dtype the package knows and the tensor
    records in a table that makes each record tuple when asked for. Raises FormatError for a
    file that is not a valid container."""
    return _native.parse_zelk_fd(fd, path, os.fstat(fd).st_size if file_size is None else file_size)


def decode_into(fd, path, info, record, address):
    """Decodes tensor `record` (a TensorRecord) of the file open at `fd`, whose parse is `info`,
    into its `logical_nbytes` bytes of host memory at `address`, verifying every checksum and
    zstd frame on the way, on the calling thread. Raises zelkio.FormatError (ChecksumError for a
    checksum mismatch) naming the path and tensor at the first fault, OSError for a failed read."""
    _native.load_tensors(fd, path, info["header_length"], [record], [address], 1)


def amendment(fd, path, info):
    """The metadata the amendment in effect sets, as far as it can be seen: the keys of `info`'s
    merged metadata that the saved metadata lacks or holds with another value, in file order.
    Empty when the file open at `fd` (parsed as `info`) was never amended."""
    overlay = info["footer_overlay"]
    if not overlay["present"]:
        return {}
    saved = parse(fd, path, overlay["base_size"])["metadata"]
    missing = object()
    return {key: value for key, value in info["metadata"].items() if not _same_value(saved.get(key, missing), value)}


def _same_value(a, b):
    """Whether two metadata values are equal in type and value, compared without recursion, so
    arrays nested any deep cost no stack."""
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if type(x) is not type(y) or (isinstance(x, list) and len(x) != len(y)):
            return False
        if isinstance(x, list):
            pending.extend(zip(x, y))
        elif x != y:
            return False
    return True
