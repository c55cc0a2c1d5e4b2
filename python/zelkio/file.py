"""`ZelkFile`: one open ZELK file, parsed once, its tensors looked up by name and decoded one at a time.

The frontends (numpy, torch, the command line) build on this class; it knows nothing of them
(numpy is imported only by the methods that make arrays, so the command line starts without it).
Every tensor decode of the package goes through the batched load engine (`ZelkFile.decode_all`).
"""

from __future__ import annotations

import contextlib
import functools
import logging
import os
import time
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from . import _bounds, _native, _remote
from ._format import BYTE_SHUFFLED, COMPRESSED, NO_CHECKSUM, TensorRecord
from .errors import FormatError, TornAmendmentWarning
from .progress import silent

if TYPE_CHECKING:
    import numpy as np

__all__ = ["ZelkFile"]

_log = logging.getLogger("zelkio")


class ZelkFile:
    """A ZELK file opened for reading. `ZelkFile(path)` opens and parses it once, under its shared
    lock (FormatError for a file that is not a valid container, or whose recorded header digest
    differs from its bytes; DamagedAmendmentError for a damaged amendment at its end). A torn
    amendment (an append cut short) is read past with a TornAmendmentWarning, unless `whole`,
    which raises TornAmendmentError instead. Errors and `path` name the file `name` when given
    (what a file made of bytes in memory is to its user), else its path. Use it as a context
    manager or call `close()`."""

    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        whole: bool = False,
        warn: bool = True,
        storage_options: Mapping[str, Any] | None = None,
        name: str | None = None,
    ) -> None:
        path = os.fspath(path)
        self.path = name or path
        settings = None
        if _remote.is_remote(path):
            settings = _remote.settings(path, storage_options)
        elif storage_options:
            raise ValueError(f"{self.path}: storage_options apply to s3:// and http(s):// locations only")
        self._file, self.info = _native.open_zelk(path, whole, settings, name or "")
        # An s3:// or http(s):// object (its RemoteFile), read by range; None for a local file.
        self._remote = self.info["remote"]
        if self._remote is not None:
            self.path = self._remote.name  # without query or credentials
        # The tensor directory stays native: a record tuple is made only for a tensor asked for by
        # name, or for all of them once `records` is read.
        self.table = self.info["tensor_records"]
        if warn and self.tail["state"] != "whole":
            warnings.warn(f"{self.path}: {self.tail['description']}", TornAmendmentWarning, stacklevel=2)

    def __repr__(self) -> str:
        return f"<zelkio.ZelkFile {self.path!r} tensors={len(self)}>"

    @property
    def tail(self) -> dict[str, Any]:
        """What follows the last whole amendment: state ("whole", "torn" or "foreign"), file_size,
        data_end, committed_end, generation (in effect) and description (a sentence; "" when whole)."""
        return self.info["tail"]

    # -- lifetime ---------------------------------------------------------------------------------
    @property
    def fd(self) -> int:
        """The descriptor the file is open at; ValueError once closed, or for a remote object."""
        if self._remote is not None:
            raise ValueError(f"{self.path}: a remote object has no file descriptor")
        return self._file.fileno()

    @property
    def remote(self) -> bool:
        return self._remote is not None

    def close(self) -> None:
        """Closes the file; tensors loaded in place keep their mapping of it."""
        self._file.close()

    def mapping(self) -> Any:
        """A private mapping of the whole file (a `_native.FileMapping`), made on first use: the
        memory of the tensors loaded in place, which keep it alive after the file is closed."""
        return self._file.mapping()

    def __enter__(self) -> ZelkFile:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- what the file holds ----------------------------------------------------------------------
    @property
    def metadata(self) -> dict[str, Any]:
        """The metadata with the amendment in effect merged in."""
        return self.info["metadata"]

    @property
    def data_start(self) -> int:
        return self.info["header_length"]

    @functools.cached_property
    def records(self) -> list[TensorRecord]:
        """Every tensor's record, in file order."""
        return list(self.table)

    @functools.cached_property
    def _positions(self) -> dict[str, int]:
        return dict(zip(self.info["names"], range(len(self.info["names"]))))

    def names(self) -> list[str]:
        return list(self.info["names"])

    def __contains__(self, name: object) -> bool:
        return name in self._positions

    def __iter__(self) -> Iterator[str]:
        return iter(self._positions)

    def __len__(self) -> int:
        return len(self.info["names"])

    def position(self, name: str) -> int:
        """Where tensor `name` is in the table (file order); KeyError naming the file when it has none."""
        try:
            return self._positions[name]
        except KeyError:
            raise KeyError(f"{self.path}: no tensor named {name!r}") from None

    def record(self, name: str) -> TensorRecord:
        """The record of tensor `name`; KeyError naming the file when it has none."""
        return self.table[self.position(name)]

    def amendment(self) -> dict[str, Any]:
        """The keys the amendment in effect sets to values the saved metadata does not hold (type
        and value: 1 is not True, [1, 0] is not [True, False]), in file order; {} when the file was
        never amended."""
        return self._file.amendment()

    def saved_metadata(self) -> dict[str, Any]:
        """The metadata as saved, before any amendment."""
        return self._file.saved_metadata()

    def header_sha256(self) -> str:
        """The SHA-256 of the bytes from the file's start to its data section, as lower-case hex:
        what a save records as the header digest."""
        return self._file.header_sha256()

    def sha256(self, offset: int, length: int) -> bytes:
        """The SHA-256 of `length` bytes of the file at `offset` (from its start), hashed natively
        without the interpreter lock."""
        return self._file.sha256(offset, length)

    def crc32(self, offset: int, length: int) -> int:
        """The CRC-32 of `length` bytes of the file at `offset` (from its start), as `sha256`."""
        return self._file.crc32(offset, length)

    # -- decoding ---------------------------------------------------------------------------------
    def decode_into(self, record: TensorRecord, address: int, on_gpu: bool = False) -> None:
        """Decodes and verifies tensor `record` into its logical_nbytes bytes at `address` (host
        memory, or device memory through the GPU runtime table with `on_gpu`). Raises
        ChecksumError or FormatError naming the file and tensor at the first fault."""
        self.decode_all([(record, address)], on_gpu)

    def decode_all(
        self,
        targets: list[tuple[TensorRecord, int]],
        on_gpu: bool = False,
        workers: int | None = None,
        advance: Callable[[int], None] | None = None,
    ) -> None:
        """decode_into for each (record, address) of `targets`, as one batch on `workers` threads
        (default one per CPU), largest work first; with `advance`, `advance(logical bytes)` is
        called as the engine completes them (still one batch). At the first fault it
        raises ChecksumError or FormatError naming the file and tensor (OSError for a failed read,
        RuntimeError for a failed GPU copy); the destinations then hold partial data."""
        if on_gpu:
            require_gpu_runtime()
        records = [record for record, _ in targets]
        addresses = [address for _, address in targets]
        source = self._remote if self._remote is not None else self.fd
        with self._reported("load"):
            _load(source, self.path, self.data_start, records, addresses, workers, on_gpu, advance)

    def decode_positions(
        self,
        positions: Sequence[int] | None,
        addresses: Sequence[int],
        on_gpu: bool = False,
        workers: int | None = None,
        advance: Callable[[int], None] | None = None,
        mapping: Any = None,
    ) -> None:
        """decode_all for the tensors at `positions` of the table (None: every tensor, in file
        order) into `addresses`, one per tensor (a sequence of ints or a uint64 array). With
        `mapping` (this file's `mapping()`), raw bytes are taken from it and a tensor of address 0
        is verified where the mapping holds it."""
        if on_gpu:
            require_gpu_runtime()
        self._load(positions, addresses, workers, on_gpu, advance, mapping)

    def read_arrays(
        self,
        positions: Sequence[int] | None,
        holders: dict[str, Any],
        paired: set[str] | None,
        workers: int | None,
        mapped: bool = False,
        keys: list[str] | None = None,
    ) -> Any:
        """The tensors at `positions` (None: all) decoded and verified into new host arrays of their
        holder types in `holders` (flat uint8 bytes for dtypes it lacks), those of the dtypes in
        `paired` as (dtype name, array) pairs: allocation and decoding in one call. With `mapped`,
        tensors the file holds as they are are views of its mapping(), verified where they lie.
        A list, or with `keys` (one a position) a dict of the arrays by key."""
        from ._host_memory import CACHE_LINE, HUGE_PAGE, huge_page_bytes

        with self._reported("load"):
            return self._file.read_arrays(
                positions, holders, huge_page_bytes, HUGE_PAGE, CACHE_LINE, _threads(workers), paired, mapped, keys
            )

    def read_tensors(
        self,
        positions: Sequence[int] | None,
        prototypes: dict[str, Any],
        from_dlpack: Callable[[Any], Any],
        workers: int | None,
        mapped: bool = False,
        keys: list[str] | None = None,
    ) -> Any:
        """read_arrays, but each tensor a framework's own made by from_dlpack, typed as
        `prototypes[dtype name].__dlpack__()` says (packed dtypes as their flat bytes)."""
        from ._host_memory import CACHE_LINE, HUGE_PAGE, huge_page_bytes

        with self._reported("load"):
            return self._file.read_tensors(
                positions,
                prototypes,
                from_dlpack,
                huge_page_bytes,
                HUGE_PAGE,
                CACHE_LINE,
                _threads(workers),
                mapped,
                keys,
            )

    def verify(self, workers: int | None = None, advance: Callable[[int], object] | None = None) -> None:
        """Decodes and verifies every tensor into small reused windows instead of whole tensors, so
        memory stays bounded whatever the file size; otherwise as decode_all."""
        self._load(None, None, workers, False, advance)

    def _load(
        self,
        positions: Sequence[int] | None,
        addresses: Sequence[int] | None,
        workers: int | None,
        on_gpu: bool,
        advance: Callable[[int], object] | None,
        mapping: Any = None,
    ) -> None:
        """The load engine over the tensors at `positions` (None: all) into `addresses` (None:
        verify only), in one batch, telling `advance` of the logical bytes done as it goes."""
        with self._reported("load" if addresses is not None else "verify"):
            self._file.load(positions, addresses, _threads(workers), on_gpu, mapping=mapping, progress=_told(advance))

    @contextlib.contextmanager
    def _reported(self, what: str) -> Iterator[None]:
        """Logs a debug line (logger "zelkio") after a remote load: its requests, retries, bytes, rate."""
        if self._remote is None or not _log.isEnabledFor(logging.DEBUG):
            yield
            return
        before, start = self._remote.statistics(), time.perf_counter()
        yield
        after, seconds = self._remote.statistics(), max(time.perf_counter() - start, 1e-9)
        moved = after["bytes"] - before["bytes"]
        _log.debug(
            "%s: remote %s: %d requests, %d retries, %d bytes in %.3f s (%.1f MB/s)",
            self.path,
            what,
            after["requests"] - before["requests"],
            after["retries"] - before["retries"],
            moved,
            seconds,
            moved / seconds / 1e6,
        )

    def read(self, name: str) -> np.ndarray:
        """Tensor `name`'s decoded, verified logical bytes as a new uint8 array."""
        import numpy as np

        record = self.record(name)
        out = np.empty(record.logical_nbytes, np.uint8)
        self.decode_into(record, out.ctypes.data)
        return out

    def read_range(self, name: str, start: int, stop: int) -> tuple[np.ndarray, int]:
        """Logical bytes [start, stop) of tensor `name`, verified, reading as little as the
        storage allows: only those bytes of a raw payload without checksum, only the chunks
        that hold them of a chunked tensor, else the whole payload (decoded and verified once).
        Returns (array, offset): the array holds logical bytes from `offset` <= start on and at
        least up to `stop`."""
        import numpy as np

        record = self.record(name)
        if not 0 <= start <= stop <= record.logical_nbytes:
            raise IndexError(
                f"{self.path}: tensor {name}: byte range [{start}, {stop}) outside its {record.logical_nbytes} bytes"
            )
        if start == stop:
            return np.empty(0, np.uint8), start
        if record.is_chunked:
            return self._read_chunks(record, start, stop)
        plain = record.flags & (COMPRESSED | BYTE_SHUFFLED) == 0 and record.checksum_type == NO_CHECKSUM
        if plain and record.stored_nbytes == record.logical_nbytes:
            out = np.empty(stop - start, np.uint8)
            self._pread_exact(out, self.data_start + record.payload_offset + start, name)
            return out, start
        return self.read(name), 0

    def _read_chunks(self, record: TensorRecord, start: int, stop: int) -> tuple[np.ndarray, int]:
        import numpy as np

        first, end = self.chunk_span(record, start, stop)
        out = np.empty(end - first, np.uint8)
        self.decode_chunks_into(record, first, end, out.ctypes.data)
        return out, first

    def chunk_span(self, record: TensorRecord, start: int, stop: int) -> tuple[int, int]:
        """(first, end): the logical bytes of chunked tensor `record` held by the chunks that hold
        any of [start, stop), which must be a non-empty range inside the tensor."""
        touched = [
            chunk
            for chunk in record.chunks
            if chunk.logical_offset < stop and chunk.logical_offset + chunk.logical_nbytes > start
        ]
        return touched[0].logical_offset, touched[-1].logical_offset + touched[-1].logical_nbytes

    def decode_chunks_into(
        self, record: TensorRecord, first: int, end: int, address: int, on_gpu: bool = False
    ) -> None:
        """Decodes and verifies the chunks of chunked tensor `record` that tile its logical bytes
        [first, end) (a chunk_span) into memory at `address`, which receives byte `first` on, the
        chunks on every CPU. Raises ChecksumError or FormatError naming the file and tensor at the
        first fault."""
        self.decode_all([(record.chunk_run(first, end), address)], on_gpu)

    def _pread_exact(self, out: np.ndarray, offset: int, name: str) -> None:
        view = memoryview(out)
        done = 0
        while done < len(view):
            if self._remote is not None:
                count = self._remote.read_into(offset + done, out.ctypes.data + done, len(view) - done)
            else:
                count = os.preadv(self.fd, [view[done:]], offset + done)
            if count == 0:
                raise FormatError(f"{self.path}: tensor {name}: file ends inside its payload")
            done += count


def _load(
    fd: int,
    path: str,
    data_start: int,
    records: list[TensorRecord],
    addresses: list[int] | None,
    workers: int | None,
    on_gpu: bool,
    advance: Callable[[int], object] | None,
) -> None:
    """The load engine over `records` into `addresses` (None: verify only), in one batch, telling
    `advance` of the logical bytes done as it goes."""
    _native.load_tensors(
        fd, path, data_start, records, addresses, _threads(workers), gpu=on_gpu, progress=_told(advance)
    )


def _told(advance: Callable[[int], object] | None) -> Callable[[int], object] | None:
    """What the engine is to call with progress: nothing for a reporter that shows nothing."""
    return None if advance is silent else advance


def _threads(workers: int | None) -> int:
    _bounds.require_workers(workers)
    return workers or _cpu_count()


@functools.cache
def _cpu_count() -> int:
    """The CPUs of the machine, asked once: the question costs more than decoding a small tensor."""
    return os.cpu_count() or 1


def require_gpu_runtime(destination: str = "device memory") -> None:
    """Loads a GPU runtime into the core's runtime table unless it holds one (the one table of the
    process, which both native modules use); RuntimeError naming `destination` without one."""
    if not _native.gpu_runtime_found():
        _native.load_gpu_runtime()
        if not _native.gpu_runtime_found():
            raise RuntimeError(f"no GPU runtime found to decode into {destination}")
