"""KV caches (ZELKKV files) from and to numpy arrays or torch tensors: `save`, `load`, `open`.

An entry is a dict: "array" (a numpy array, torch tensor or (dtype_name, holder array)), and
optionally "name", "layer_id", "kv_role", "sequence_id", "token_start", "token_count" (ints).
`load` and `open(...).get(i)` give entries back in the same form; the data section's alignment
is recorded in the metadata when it is not the default, so callers never handle it.
"""

from __future__ import annotations

import hashlib
import os
import struct
from typing import Any

import numpy as np

from . import _bounds, _native
from ._format import (
    ALIGNMENT_KEY,
    CHECKSUM_TYPES,
    CODEC_ZSTD,
    COMPRESSED,
    DEFAULT_ALIGNMENT,
    PACKED_DTYPES,
    ZSTD_MOST_EXPANSION,
    logical_nbytes,
)
from .errors import FormatError
from .frameworks import HOLDERS, Framework, framework_named, tensor_bytes

__all__ = ["save", "load", "open", "KVReader", "COORDINATES"]

# The directory digest kv.save records: the SHA-256 of header, metadata and entry directory.
DIGEST_KEY = "zelkio.kv_sha256"
STRING_TAG = 11  # the metadata value type of text
COORDINATES = ("name", "layer_id", "kv_role", "sequence_id", "token_start", "token_count")
COORDINATE_BITS = {"layer_id": 32, "kv_role": 32, "sequence_id": 64, "token_start": 64, "token_count": 64}


def save(
    path: str | os.PathLike[str],
    entries: list[dict[str, Any]],
    metadata: dict[str, Any] | None = None,
    *,
    checksum: str | None = "sha256",
    alignment: int | None = None,
) -> None:
    """Writes `entries` (in order) and `metadata` to a new ZELKKV file at `path`, each entry's
    bytes stored as they are with a `checksum` ("crc32", "sha256" or None). `alignment` (default:
    the metadata's general.alignment, else 32) is recorded in the metadata when not 32. An
    existing file is replaced only once the new one is whole. ValueError or TypeError naming the
    entry for what cannot be stored."""
    if checksum not in CHECKSUM_TYPES:
        raise ValueError(f"checksum must be 'crc32', 'sha256' or None, not {checksum!r}")
    metadata = dict(metadata or {})
    if alignment is None:
        alignment = metadata.get(ALIGNMENT_KEY, DEFAULT_ALIGNMENT)
    elif alignment != metadata.get(ALIGNMENT_KEY, alignment):
        raise ValueError(f"metadata {ALIGNMENT_KEY} {metadata[ALIGNMENT_KEY]!r} differs from alignment {alignment}")
    _bounds.require_alignment("alignment", alignment)
    _bounds.refuse_reserved_keys(metadata)
    if alignment != DEFAULT_ALIGNMENT:
        metadata[ALIGNMENT_KEY] = alignment
    records = []
    for position, entry in enumerate(entries):
        label = entry.get("name", f"#{position}") if isinstance(entry, dict) else f"#{position}"
        if not isinstance(entry, dict) or "array" not in entry:
            raise TypeError(f"KV entry {label}: expected a dict with an 'array'")
        unknown = set(entry) - {"array", *COORDINATES}
        if unknown:
            raise ValueError(f"KV entry {label}: unknown keys {sorted(unknown)}")
        dtype, array = tensor_bytes(f"{label}", entry["array"])
        for key, bits in COORDINATE_BITS.items():
            value = entry.get(key, 0)
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 1 << bits:
                raise ValueError(f"KV entry {label}: {key} must be an int in [0, 2^{bits}), not {value!r}")
        name = entry.get("name", f"kv.{position}")
        if not isinstance(name, str):
            raise TypeError(f"KV entry {label}: name must be str, not {type(name).__name__}")
        _bounds.require_text(f"KV entry {label}: name", name)
        coordinates = [entry.get(key, 0) for key in COORDINATES[1:]]
        records.append((name, *coordinates, dtype, list(array.shape), array.tobytes(), CHECKSUM_TYPES[checksum]))
    _native.write_kv(os.fspath(path), records, metadata, alignment)


def load(path: str | os.PathLike[str], *, framework: str = "numpy", device: str = "cpu") -> tuple[dict, list[dict]]:
    """(metadata, entries) of the ZELKKV file at `path`: every entry decoded and verified, as a
    dict of its coordinates and "array"."""
    with open(path, framework=framework, device=device) as reader:
        return reader.metadata(), [{**reader.coordinates(i), "array": reader.get(i)} for i in range(len(reader))]


class KVReader:
    """A ZELKKV file open for reading entries one at a time; made by `kv.open`. A context manager."""

    def __init__(self, path: str | os.PathLike[str], framework: str | Framework = "numpy", device: str = "cpu") -> None:
        self.framework = framework if isinstance(framework, Framework) else framework_named(framework)
        self.device = str(device)
        self.path = os.fspath(path)
        self._fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            self.info = _native.parse_kv_fd(self._fd, self.path, os.fstat(self._fd).st_size)
            self.digested = check_directory_digest(self._fd, self.path, self.info)
        except BaseException:
            os.close(self._fd)
            raise

    def __repr__(self) -> str:
        return (
            f"<zelkio.kv.KVReader {self.path!r} entries={len(self)} "
            f"framework={self.framework.name!r} device={self.device!r}>"
        )

    def __enter__(self) -> KVReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __len__(self) -> int:
        return len(self.info["entries"])

    def metadata(self) -> dict[str, Any]:
        return {key: value for key, value in self.info["metadata"].items() if key != DIGEST_KEY}

    def entries(self) -> list[dict[str, Any]]:
        """Every entry's record as the parser returns it (coordinates, dtype, shape, sizes, ...)."""
        return [dict(entry) for entry in self.info["entries"]]

    def coordinates(self, index: int) -> dict[str, Any]:
        entry = self._entry(index)
        return {key: entry[key] for key in COORDINATES}

    def get(self, index: int) -> Any:
        """Entry `index` (0-based, file order) decoded and verified: an array of its dtype and
        shape, or (dtype, uint8 array of its bytes) when its dtype and shape do not describe them."""
        entry = self._entry(index)
        if self._fd < 0:
            raise ValueError(f"{self.path}: file is closed")
        # Checked before memory of the logical size is made: the stored size lies inside the file.
        if not entry["flags"] & COMPRESSED and entry["logical_nbytes"] != entry["stored_nbytes"]:
            raise FormatError(
                f"{self.path}: entry {entry['name']}: logical size {entry['logical_nbytes']:,} differs from "
                f"its stored size {entry['stored_nbytes']:,}"
            )
        if entry["codec"] == CODEC_ZSTD and entry["logical_nbytes"] > entry["stored_nbytes"] * ZSTD_MOST_EXPANSION:
            raise FormatError(
                f"{self.path}: tensor {entry['name']}: ZELK ZSTD payload decompression failed: decoded length mismatch"
            )
        out = np.empty(max(entry["logical_nbytes"], 1), np.uint8)[: entry["logical_nbytes"]]
        _native.load_kv_entries(self._fd, self.path, self.info["payload_offset"], [entry], [out.ctypes.data])
        dtype, shape = entry["dtype"], entry["shape"]
        if dtype not in HOLDERS or dtype in PACKED_DTYPES or logical_nbytes(dtype, shape) != out.nbytes:
            return (dtype, out)
        return self.framework.from_holder(dtype, out.view(HOLDERS[dtype]).reshape(shape), self.device)

    def _entry(self, index: int) -> dict[str, Any]:
        entries = self.info["entries"]
        if isinstance(index, bool) or not isinstance(index, (int, np.integer)):
            raise TypeError(f"{self.path}: an entry is picked by its int index, not {type(index).__name__}")
        if not -len(entries) <= index < len(entries):
            raise IndexError(f"{self.path}: no entry {index} (the cache has {len(entries)})")
        return entries[index]


def check_directory_digest(fd: int, path: str, info: dict[str, Any]) -> bool:
    """Checks the directory digest `kv.save` records (DIGEST_KEY: the SHA-256 of the bytes before
    the data section, its own 64 digits read as '0') against the file open at `fd`, parsed as
    `info`. Returns False when none is recorded; raises FormatError when it differs."""
    recorded = info["metadata"].get(DIGEST_KEY)
    if recorded is None:
        # A key one bit away from the digest's is the digest's, damaged: not a file without one.
        key = DIGEST_KEY.encode()
        for name in info["metadata"]:
            other = name.encode()
            if len(other) == len(key) and sum(bin(a ^ b).count("1") for a, b in zip(other, key)) == 1:
                raise FormatError(f"{path}: ZELKKV directory digest key is damaged ({name!r})")
        return False
    head = os.pread(fd, info["payload_offset"], 0)
    key = DIGEST_KEY.encode()
    value = recorded.encode() if isinstance(recorded, str) else b""
    place = struct.pack("<Q", len(key)) + key + struct.pack("<IQ", STRING_TAG, len(value))
    if len(value) != 64 or head.count(place + value) != 1:
        raise FormatError(f"{path}: ZELKKV directory digest is malformed")
    if hashlib.sha256(head.replace(place + value, place + b"0" * 64)).hexdigest() != recorded:
        raise FormatError(
            f"{path}: ZELKKV directory digest mismatch: the header, metadata or entry directory changed since "
            "the file was saved"
        )
    return True


def open(path: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu") -> KVReader:  # noqa: A001
    """Opens the ZELKKV file at `path` for reading entries as `framework` tensors on `device`."""
    return KVReader(path, framework, device)
