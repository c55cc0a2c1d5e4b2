"""Whole ZELK files from and to numpy arrays: `save`, `load` and `amend`.

A tensor is given as a numpy array when numpy has its element type (`F32` is `float32`, `U16` is
`uint16`, `BOOL` is `bool`, ...), and as a pair `(dtype_name, array)` when it has not: `BF16` is
held in a `uint16` array, `F8_E5M2`, `F8_E4M3` and `F8_E8M0` in `uint8` arrays, each element's
bytes exactly as stored. `load` gives tensors back in the same two forms, so
`metadata, tensors = load(a); save(b, tensors, metadata)` copies a file's tensors and metadata.
"""

import collections
import itertools
import os
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import cpp

__all__ = ["save", "load", "amend", "parse", "TensorRecord", "ChunkRecord", "decode_into", "amendment"]

# ZELK dtype name -> the numpy type that holds one element's bytes.
HOLDERS = {
    "BOOL": np.dtype(np.bool_),
    "I8": np.dtype(np.int8),
    "U8": np.dtype(np.uint8),
    "F8_E5M2": np.dtype(np.uint8),
    "F8_E4M3": np.dtype(np.uint8),
    "F8_E8M0": np.dtype(np.uint8),
    "I16": np.dtype(np.int16),
    "U16": np.dtype(np.uint16),
    "F16": np.dtype(np.float16),
    "BF16": np.dtype(np.uint16),
    "I32": np.dtype(np.int32),
    "U32": np.dtype(np.uint32),
    "F32": np.dtype(np.float32),
    "I64": np.dtype(np.int64),
    "U64": np.dtype(np.uint64),
    "F64": np.dtype(np.float64),
}
# The dtypes numpy has as its own, found from a plain array's dtype. Holders are little-endian
# (native on the platforms the module builds for), so a big-endian array matches none of them.
NUMPY_DTYPES = {
    np.dtype(np.bool_): "BOOL",
    np.dtype(np.int8): "I8",
    np.dtype(np.uint8): "U8",
    np.dtype(np.int16): "I16",
    np.dtype(np.uint16): "U16",
    np.dtype(np.float16): "F16",
    np.dtype(np.int32): "I32",
    np.dtype(np.uint32): "U32",
    np.dtype(np.float32): "F32",
    np.dtype(np.int64): "I64",
    np.dtype(np.uint64): "U64",
    np.dtype(np.float64): "F64",
}
CHECKSUM_TYPES = {None: 0, "crc32": 1, "sha256": 2}
ZSTD = 1
BYTE_SHUFFLED = 2  # payload flag bit
DEFAULT_ALIGNMENT = 32
ALIGNMENT_KEY = "general.alignment"

# The items of the parse's `tensor_records` and of their `chunks`, by name.
TensorRecord = collections.namedtuple(
    "TensorRecord",
    "name index dtype shape payload_offset logical_nbytes stored_nbytes tensor_flags "
    "compression_codec shuffle_elem_size checksum_type checksum storage_format chunks",
)
ChunkRecord = collections.namedtuple(
    "ChunkRecord",
    "tensor_id chunk_id logical_offset logical_size payload_offset stored_size codec flags checksum_type checksum",
)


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
):
    """Writes `tensors` (name -> array or (dtype_name, array), in file order) and `metadata` to a
    new ZELK file at `path`, replacing it only once the whole file is written.

    With `compress`, each tensor is stored as a zstd frame of `level` when that frame is at most
    `min_ratio` of its raw size, else raw. `checksum` ("crc32", "sha256" or None) covers each
    stored payload. `alignment` (default: `general.alignment` of `metadata`, else 32) is where the
    data section starts; one other than 32 is recorded as `general.alignment`. Compression and
    checksums run on `workers` threads (default: one per CPU), each over its own run of tensors.
    Raises ValueError for tensors or options this function cannot store and the module's errors
    for the rest."""
    if checksum not in CHECKSUM_TYPES:
        raise ValueError(f"checksum must be 'crc32', 'sha256' or None, not {checksum!r}")
    metadata = dict(metadata or {})
    if alignment is None:
        alignment = metadata.get(ALIGNMENT_KEY, DEFAULT_ALIGNMENT)
    elif alignment != metadata.get(ALIGNMENT_KEY, alignment):
        raise ValueError(f"metadata {ALIGNMENT_KEY} {metadata[ALIGNMENT_KEY]!r} differs from alignment {alignment}")
    if alignment != DEFAULT_ALIGNMENT:
        metadata[ALIGNMENT_KEY] = alignment
    arrays = [(name, *_dtype_and_array(name, value)) for name, value in tensors.items()]

    path = os.fspath(path)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(path)), prefix=".zelk-save-") as work:
        raw = os.path.join(work, "raw")
        entries = _write_raw(raw, arrays)

        def store(index, run):
            if compress:
                run = cpp.encode_file_tensors(os.path.join(work, f"encoded-{index}"), run, ZSTD, level, min_ratio)
            if checksum is not None:
                _add_checksums(run, CHECKSUM_TYPES[checksum])
            return run

        runs = _runs_of_similar_size(entries, workers or os.cpu_count() or 1)
        with ThreadPoolExecutor(len(runs)) as pool:
            entries = list(itertools.chain.from_iterable(pool.map(store, range(len(runs)), runs)))
        if compress:
            os.remove(raw)
        # Each run's encoded payload file starts at 0; in the container they lie back to back.
        payload_offsets = itertools.accumulate((entry["stored_nbytes"] for entry in entries), initial=0)
        for entry, offset in zip(entries, payload_offsets):
            entry["payload_offset"] = offset
        container = os.path.join(work, "container")
        cpp.write_file(container, entries, metadata, alignment)
        os.replace(container, path)


def load(path, *, workers=None):
    """Reads a whole ZELK file: returns (metadata, tensors), tensors a dict name -> array in file
    order, each verified against its checksum. Dtypes numpy has come back as plain arrays, the
    others as (dtype_name, array) pairs of their holder type; `F4` as ("F4", array) of its packed
    bytes, one dimension long. Tensors are decoded on `workers` threads (default: one per CPU)."""
    path = os.fspath(path)
    with open(path, "rb") as file:
        fd = file.fileno()
        info = parse(fd, path)
        records = [TensorRecord._make(record) for record in info["tensor_records"]]
        arrays = []
        for record in records:
            holder = HOLDERS.get(record.dtype)
            arrays.append(np.empty(record.shape if holder is not None else record.logical_nbytes, holder or np.uint8))
        with ThreadPoolExecutor(workers or os.cpu_count() or 1) as pool:
            # Consuming the results raises the first failure, in file order.
            list(
                pool.map(lambda record, array: decode_into(fd, path, info, record, array.ctypes.data), records, arrays)
            )
    tensors = {
        record.name: array if NUMPY_DTYPES.get(array.dtype) == record.dtype else (record.dtype, array)
        for record, array in zip(records, arrays)
    }
    return info["metadata"], tensors


def amend(path, metadata, *, replace=False):
    """Amends the metadata of the ZELK file at `path` without rewriting it: its metadata reads as
    the saved metadata with the earlier amendment and then `metadata` set over it. With `replace`,
    the earlier amendment is dropped instead (the keys only it set fall back to their saved
    values). Layout keys such as `general.alignment` cannot be amended. Returns the generation of
    the new amendment (1, 2, ...)."""
    path = os.fspath(path)
    with open(path, "rb") as file:
        fd = file.fileno()
        info = parse(fd, path)
        # The file keeps only the newest amendment, so the values of the one before are carried over.
        if not replace:
            metadata = {**amendment(fd, path, info), **metadata}
    generation = info["footer_overlay"]["generation"] + 1
    cpp.append_footer_overlay_file(path, dict(metadata), generation)
    return generation


def parse(fd, path, file_size=None):
    """`cpp.parse_metadata_fd` of the ZELK file open at `fd`, read up to `file_size` (default: its
    whole size). Raises the module's errors for a file that is not a valid container."""
    return cpp.parse_metadata_fd(fd, path, os.fstat(fd).st_size if file_size is None else file_size)


def decode_into(fd, path, info, record, address):
    """Decodes tensor `record` (a TensorRecord) of the file open at `fd`, whose parse is `info`,
    into its `logical_nbytes` bytes of host memory at `address`, verifying every checksum and
    zstd frame on the way. Raises the module's RuntimeError at the first fault; its messages name
    the path and tensor, except the codecs' own ("ZELK ZSTD payload decompression failed: ...")."""
    data_start = info["header_length"]
    if record.storage_format == "chunked_raw_dense":
        chunks = [ChunkRecord._make(chunk)._asdict() for chunk in record.chunks]
        cpp.decode_chunks_fd(
            fd, path, record.name, data_start, chunks, record.logical_nbytes, record.shuffle_elem_size, address, False
        )
    else:
        cpp.decode_payload_fd(
            fd,
            path,
            record.name,
            data_start + record.payload_offset,
            record.stored_nbytes,
            record.logical_nbytes,
            record.tensor_flags,
            record.compression_codec,
            record.shuffle_elem_size,
            record.checksum_type,
            record.checksum,
            address,
            False,
        )


def amendment(fd, path, info):
    """The metadata the amendment in effect sets, as far as it can be seen: the keys of `info`'s
    merged metadata that the saved metadata lacks or holds with another value, in file order.
    Empty when the file open at `fd` (parsed as `info`) was never amended."""
    overlay = info["footer_overlay"]
    if not overlay["present"]:
        return {}
    saved = parse(fd, path, overlay["base_size"])["metadata"]
    missing = object()
    return {
        key: value
        for key, value in info["metadata"].items()
        if type(saved.get(key, missing)) is not type(value) or saved[key] != value
    }


def _dtype_and_array(name, value):
    """(dtype name, array) of one tensor argument of `save`."""
    if isinstance(value, tuple):
        dtype, array = value
        array = np.asarray(array)
        holder = HOLDERS.get(dtype)
        if holder is None:
            raise ValueError(f"tensor {name}: dtype {dtype!r} has no numpy holder type")
        if array.dtype != holder:
            raise ValueError(f"tensor {name}: {dtype} must be held in a {holder} array, not {array.dtype}")
    else:
        array = np.asarray(value)
        dtype = NUMPY_DTYPES.get(array.dtype)
        if dtype is None:
            raise ValueError(
                f"tensor {name}: numpy dtype {array.dtype} has no ZELK dtype; "
                "give (dtype_name, array) for raw element bytes"
            )
    return dtype, array


def _write_raw(path, arrays):
    """Writes the arrays' bytes back to back to `path`; returns the tensor dicts describing them,
    which `write_file` and `encode_file_tensors` both take."""
    entries, offset = [], 0
    with open(path, "wb") as file:
        for name, dtype, array in arrays:
            array.tofile(file)  # in C order, whatever the array's strides
            entries.append(
                {
                    "name": name,
                    "logical_dtype": dtype,
                    "shape": list(array.shape),
                    "payload_offset": offset,
                    "logical_nbytes": array.nbytes,
                    "stored_nbytes": array.nbytes,
                    "src_filename": path,
                    "src_offset": offset,
                }
            )
            offset += array.nbytes
    return entries


def _runs_of_similar_size(entries, count):
    """Splits `entries` into at most `count` runs, in order, of about the same number
    of bytes (one empty run when there are no entries), so that workers given one run each finish
    at about the same time."""
    total = sum(entry["logical_nbytes"] for entry in entries)
    runs, run, run_bytes, done = [], [], 0, 0
    for entry in entries:
        size = entry["logical_nbytes"]
        share = (total - done) / (count - len(runs))  # what each run still to come should hold
        # Close the run before this entry when that leaves it nearer its share than taking it would.
        if run and len(runs) < count - 1 and run_bytes + size / 2 > share:
            runs.append(run)
            done += run_bytes
            run, run_bytes = [], 0
        run.append(entry)
        run_bytes += size
    runs.append(run)
    return runs


def _add_checksums(entries, checksum_type):
    """Sets the checksum of each entry's stored bytes, read back from its source file."""
    checksum_of = cpp.payload_crc32_fd if checksum_type == 1 else cpp.payload_sha256_fd
    files = {}
    try:
        for entry in entries:
            source = entry["src_filename"]
            if source not in files:
                files[source] = os.open(source, os.O_RDONLY)
            start = entry["src_offset"]
            value = checksum_of(files[source], source, start, start + entry["stored_nbytes"])
            entry["checksum_type"] = checksum_type
            entry["checksum"] = value.to_bytes(4, "little") + bytes(28) if checksum_type == 1 else value
    finally:
        for fd in files.values():
            os.close(fd)
