"""Whole ZELK files from and to numpy arrays: `save`, `load` and `amend`.

A tensor is given as a numpy array when numpy has its element type (`F32` is `float32`, `U16` is
`uint16`, `BOOL` is `bool`, ...), and as a pair `(dtype_name, array)` when it has not: `BF16` is
held in a `uint16` array, `F8_E5M2`, `F8_E4M3` and `F8_E8M0` in `uint8` arrays, each element's
bytes exactly as stored. `load` gives tensors back in the same two forms, so
`metadata, tensors = load(a); save(b, tensors, metadata)` copies a file's tensors and metadata.
"""

import itertools
import os
from concurrent.futures import ThreadPoolExecutor

from . import _durable, _native, _tail, cpp, frameworks, reading
from ._format import (
    ALIGNMENT_KEY,
    BYTE_SHUFFLED,
    CHECKSUM_TYPES,
    CODEC_ZSTD,
    DEFAULT_ALIGNMENT,
    PACKED_DTYPES,
    ChunkRecord,
    TensorRecord,
)
from .progress import reporter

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
MIN_RUN_BYTES = 16 * 2**20
RUN_LIMIT = 256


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
    """Writes `tensors` (name -> array or (dtype_name, array), in file order) and `metadata` to a
    new ZELK file at `path`, replacing it only once the whole file is written.

    With `compress`, each tensor is stored as a zstd frame of `level` when that frame is at most
    `min_ratio` of its raw size, else raw. `checksum` ("crc32", "sha256" or None) covers each
    stored payload. `alignment` (default: `general.alignment` of `metadata`, else 32) is where the
    data section starts; one other than 32 is recorded as `general.alignment`. Compression and
    checksums run on `workers` threads (default: one per CPU), each over its own runs of tensors.
    `progress=True` shows a bar on a terminal; a callable is called as progress(done_bytes,
    total_bytes) as runs are stored. Raises ValueError for tensors or options this function cannot store and the module's errors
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
    arrays = [(name, *frameworks.tensor_bytes(name, value)) for name, value in tensors.items()]

    path = os.fspath(path)
    # Scratch files vanish with the process however it ends; the result replaces `path` synced.
    with _durable.Scratch(path) as work:
        raw = work.new_file()
        entries = _write_raw(raw, arrays)

        def store(run):
            if compress:
                run = cpp.encode_file_tensors(work.new_file(), run, ZSTD, level, min_ratio)
            if checksum is not None:
                _add_checksums(run, CHECKSUM_TYPES[checksum])
            advance(sum(entry["logical_nbytes"] for entry in run))
            return run

        workers = workers or os.cpu_count() or 1
        runs = _runs_for(entries, workers)
        total = sum(entry["logical_nbytes"] for entry in entries)
        with reporter(progress, total, path) as advance, ThreadPoolExecutor(min(workers, len(runs))) as pool:
            entries = list(itertools.chain.from_iterable(pool.map(store, runs)))
        if compress:
            work.discard(raw)
        # Each run's encoded payload file starts at 0; in the container they lie back to back.
        payload_offsets = itertools.accumulate((entry["stored_nbytes"] for entry in entries), initial=0)
        for entry, offset in zip(entries, payload_offsets):
            entry["payload_offset"] = offset
        container = work.new_file()
        cpp.write_file(container, entries, metadata, alignment)
        work.publish(container)


def load(path, *, workers=None, progress=False):
    """Reads a whole ZELK file: returns (metadata, tensors), tensors a dict name -> array in file
    order, each verified against its checksum. Dtypes numpy has come back as plain arrays, the
    others as (dtype_name, array) pairs of their holder type; `F4` as ("F4", array) of its packed
    bytes, one dimension long. Tensors are decoded on `workers` threads (default: one per CPU);
    `progress` as for `save`."""
    return reading.load(
        path, framework=frameworks.NumpyFramework(real_dtypes=False), workers=workers, progress=progress
    )


def amend(path, metadata, *, replace=False):
    """Amends the metadata of the ZELK file at `path` without rewriting it: its metadata reads as
    the saved metadata with the earlier amendment and then `metadata` set over it. With `replace`,
    the earlier amendment is dropped instead (the keys only it set fall back to their saved
    values). Layout keys such as `general.alignment` cannot be amended. Returns the generation of
    the new amendment (1, 2, ...)."""
    path = os.fspath(path)
    # One exclusive lock over repair, parse, carry-over and append: two amends never interleave.
    with open(path, "r+b") as file, _durable.locked(file.fileno(), exclusive=True):
        fd = file.fileno()
        _tail.repair_fd(fd, path)
        info = parse(fd, path)
        # The file keeps only the newest amendment, so the values of the one before are carried over.
        if not replace:
            metadata = {**amendment(fd, path, info), **metadata}
        generation = info["footer_overlay"]["generation"] + 1
        _native.append_footer_overlay_fd(fd, path, dict(metadata), generation)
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


def _runs_for(entries, workers):
    """`entries` cut into runs, in order, of about equal bytes for `workers` threads: at least one
    per worker, and one per MIN_RUN_BYTES so that progress moves steadily, but no more than
    RUN_LIMIT: each run is one encoded payload file that the container writer keeps open."""
    total = sum(entry["logical_nbytes"] for entry in entries)
    return _runs_of_similar_size(entries, max(1, min(RUN_LIMIT, max(workers, total // MIN_RUN_BYTES))))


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
