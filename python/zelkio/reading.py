"""Reading ZELK files into numpy arrays or torch tensors: `open` (lazy: one tensor, or a slice of
one, at a time) and `load` (every tensor, or the ones named)."""

from __future__ import annotations

import operator
import os
from collections.abc import Callable
from typing import Any

import numpy as np

from . import integrity
from ._format import PACKED_DTYPES, TensorRecord
from .file import ZelkFile
from .frameworks import HOLDERS, Framework, framework_named
from .progress import Progress, reporter

__all__ = ["open", "load", "TensorReader", "TensorSlice"]


class TensorReader:
    """A ZELK file open for reading tensors of one framework; made by `zelkio.open`. A context
    manager; `close()` ends it."""

    def __init__(self, path: str | os.PathLike[str], framework: str | Framework = "numpy", device: str = "cpu") -> None:
        self.framework = framework if isinstance(framework, Framework) else framework_named(framework)
        self.device = str(device)
        self.file = ZelkFile(path)

    def __enter__(self) -> TensorReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        self.file.close()

    @property
    def path(self) -> str:
        return self.file.path

    def keys(self) -> list[str]:
        """Tensor names in file order."""
        return self.file.names()

    def __contains__(self, name: object) -> bool:
        return name in self.file

    def metadata(self) -> dict[str, Any]:
        """The metadata, with the amendment in effect merged in (the header digest and an embedded
        signature left out: they describe the file, and `save` records them anew)."""
        return integrity.without_integrity_keys(self.file.metadata)

    def amendment(self) -> dict[str, Any]:
        """What the amendment in effect sets ({} for a file never amended), integrity keys left out."""
        return integrity.without_integrity_keys(self.file.amendment())

    def dtype(self, name: str) -> str:
        """ZELK dtype name of tensor `name` ("F32", "BF16", ...)."""
        return self.file.record(name).dtype

    def shape(self, name: str) -> list[int]:
        return list(self.file.record(name).shape)

    def nbytes(self, name: str) -> int:
        """Decoded size of tensor `name` in bytes."""
        return self.file.record(name).logical_nbytes

    def get_tensor(self, name: str) -> Any:
        """Tensor `name` decoded and verified into new memory of the framework and device."""
        return self._decode([self.file.position(name)])[0]

    def get_tensors(
        self, names: list[str] | None = None, workers: int | None = None, progress: Progress = False
    ) -> dict[str, Any]:
        """The tensors `names` (default: all, in file order) by name, decoded on `workers` threads;
        `progress` as for `load`."""
        if names is None:
            names, positions = self.file.names(), None
        else:
            names = list(names)
            positions = [self.file.position(name) for name in names]
        total = int(self.file.table.logical_nbytes(positions).sum())
        with reporter(progress, total, self.file.path) as advance:
            return dict(zip(names, self._decode(positions, workers, advance)))

    def get_slice(self, name: str) -> TensorSlice:
        """A view of tensor `name` that reads only what it is indexed with: `[rows]`, `[:, cols]`,
        any basic index (ints, slices, Ellipsis)."""
        return TensorSlice(self, self.file.record(name))

    def _decode(
        self, positions: list[int] | None, workers: int | None = None, advance: Callable[[int], None] | None = None
    ) -> list[Any]:
        """The tensors at `positions` of the file's table (None: all), decoded and verified."""
        table = self.file.table
        tensors, addresses, on_gpu = self.framework.empty_many(table, positions, self.device)
        self.file.decode_positions(positions, addresses, on_gpu, workers, advance)
        return self.framework.finish_many(table, positions, tensors)


class TensorSlice:
    """Tensor `record` of an open reader, read on indexing. Only the rows an index touches are read
    (from a raw payload without checksum, or from the chunks that hold them); a payload with a
    checksum or compressed as one frame is read and verified whole."""

    def __init__(self, reader: TensorReader, record: TensorRecord) -> None:
        self._reader = reader
        self._record = record

    @property
    def shape(self) -> list[int]:
        return list(self._record.shape)

    @property
    def dtype(self) -> str:
        return self._record.dtype

    def get_shape(self) -> list[int]:
        return self.shape

    def __getitem__(self, index: Any) -> Any:
        record = self._record
        if record.dtype in PACKED_DTYPES:
            raise ValueError(
                f"{self._reader.path}: tensor {record.name}: packed {record.dtype} tensors cannot be sliced"
            )
        shape = list(record.shape)
        index = _basic_index(index, shape, f"{self._reader.path}: tensor {record.name}")
        if shape:
            rows, first, stop = _rows_touched(index[0], shape[0])
            index = (rows, *index[1:])
        else:
            first, stop = 0, 1
        row_bytes = record.logical_nbytes // shape[0] if shape and shape[0] else record.logical_nbytes
        data, offset = self._reader.file.read_range(record.name, first * row_bytes, stop * row_bytes)
        start = first * row_bytes - offset
        holder = HOLDERS[record.dtype]
        block = (
            data[start : start + (stop - first) * row_bytes]
            .view(holder)
            .reshape([stop - first, *shape[1:]] if shape else [])
        )
        picked = np.asarray(block[index], order="C")
        return self._reader.framework.from_holder(record.dtype, picked, self._reader.device)


def _basic_index(index: Any, shape: list[int], subject: str) -> tuple:
    """`index` as a tuple of one int or slice per dimension; IndexError for an int out of range or
    too many indices, TypeError for anything but ints, slices and one Ellipsis."""
    items = index if isinstance(index, tuple) else (index,)
    if sum(item is Ellipsis for item in items) > 1:
        raise IndexError(f"{subject}: an index can only have a single ellipsis")
    if Ellipsis in items:
        at = next(i for i, item in enumerate(items) if item is Ellipsis)
        fill = len(shape) - (len(items) - 1)
        items = items[:at] + (slice(None),) * max(fill, 0) + items[at + 1 :]
    if len(items) > len(shape):
        raise IndexError(f"{subject}: too many indices for a tensor of {len(shape)} dimensions")
    out = []
    for axis, (item, size) in enumerate(zip(items, shape)):
        if isinstance(item, slice):
            out.append(item)
            continue
        if isinstance(item, bool) or not hasattr(item, "__index__"):
            raise TypeError(f"{subject}: only ints, slices and ... index a slice, not {type(item).__name__}")
        position = operator.index(item)
        if not -size <= position < size:
            raise IndexError(f"{subject}: index {position} is out of range for axis {axis} of size {size}")
        out.append(position % size)
    return tuple(out) + (slice(None),) * (len(shape) - len(out))


def _rows_touched(item: int | slice, size: int) -> tuple[int | slice, int, int]:
    """(the index along the first axis relative to the first row touched, first row, end row)."""
    if isinstance(item, int):
        return 0, item, item + 1
    start, stop, step = item.indices(size)
    rows = range(start, stop, step)
    if not rows:
        return slice(0, 0), 0, 0
    first, last = min(rows[0], rows[-1]), max(rows[0], rows[-1])
    local_stop = stop - first
    return slice(start - first, local_stop if local_stop >= 0 else None, step), first, last + 1


def open(path: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu") -> TensorReader:  # noqa: A001
    """Opens the ZELK file at `path` for reading tensors as `framework` ("numpy" or "torch")
    tensors on `device` ("cpu", or "cuda:N" with torch). Nothing is decoded until asked for."""
    return TensorReader(path, framework, device)


def load(
    path: str | os.PathLike[str],
    names: list[str] | None = None,
    *,
    framework: str = "numpy",
    device: str = "cpu",
    workers: int | None = None,
    progress: Progress = False,
) -> tuple[dict[str, Any], dict[str, Any]]:
    """(metadata, tensors) of the ZELK file at `path`: the metadata with any amendment merged in,
    and the tensors `names` (default: all) by name in that order, each decoded and verified, on
    `workers` threads (default: one per CPU). `progress=True` shows a bar on a terminal; a
    callable is called as progress(done_bytes, total_bytes)."""
    with TensorReader(path, framework, device) as reader:
        return reader.metadata(), reader.get_tensors(names, workers, progress)
