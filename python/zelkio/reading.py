"""Reading ZELK files into numpy arrays or torch tensors: `open` (lazy: one tensor, or a slice of
one, at a time) and `load` (every tensor, or the ones named)."""

from __future__ import annotations

import builtins
import functools
import json
import operator
import os
from collections.abc import Callable, Mapping
from typing import Any, BinaryIO

import numpy as np

from . import _bounds, _remote
from ._format import ALIASES_KEY, PACKED_DTYPES, TensorRecord, aliases_of, without_integrity_keys
from .errors import FormatError
from .file import ZelkFile
from .frameworks import HOLDERS, Framework, framework_named, share
from .progress import Progress, reporter

__all__ = ["open", "load", "TensorReader", "TensorSlice", "DEFAULT_MMAP"]

# Whether loads map the file: tensors stored raw are then views of a private mapping of it,
# verified in place, instead of copies (docs/performance.md has the measurements).
DEFAULT_MMAP = True

ZELK_INDEX_SUFFIX = ".zelk.index.json"
# What `open` and `load` read: a path, an s3:// or http(s):// location, the bytes of a file, or a
# binary file object.
Source = str | os.PathLike[str] | bytes | bytearray | memoryview | BinaryIO


def _file_of(source: Any) -> int:
    """A descriptor of an anonymous in-memory file holding the ZELK bytes `source` (bytes-like, or
    read whole from a file object); the reader closes it."""
    fd = os.memfd_create("zelkio", os.MFD_CLOEXEC)
    try:
        if hasattr(source, "read"):
            while chunk := source.read(READ_BYTES):
                _write_all(fd, chunk)
        else:
            _write_all(fd, source)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _name_of(source: Any) -> str:
    """What messages call the bytes-like or file object `source`: a file object's name when it is
    a path, else "<file object>" or "<bytes>"."""
    name = getattr(source, "name", None)
    if isinstance(name, str):
        return name
    return "<file object>" if hasattr(source, "read") else "<bytes>"


def _write_all(fd: int, data: Any) -> None:
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view) :]


READ_BYTES = 16 << 20


class TensorReader:
    """A ZELK file open for reading tensors of one framework; made by `zelkio.open`. A context
    manager; `close()` ends it."""

    def __init__(
        self,
        path: Source,
        framework: str | Framework = "numpy",
        device: str = "cpu",
        mmap: bool = DEFAULT_MMAP,
        storage_options: Mapping[str, Any] | None = None,
    ) -> None:
        self.framework = framework if isinstance(framework, Framework) else framework_named(framework)
        self.device = str(device)
        self.mmap = bool(mmap)
        self._memory = None
        if isinstance(path, str | os.PathLike) and os.path.isdir(path):
            raise FormatError(
                f"{os.fspath(path)}: a folder, not a ZELK file; open takes one file, zelkio.load a folder of ZELK shards"
            )
        name = None
        if isinstance(path, bytes | bytearray | memoryview) or hasattr(path, "read"):
            name = _name_of(path)
            self._memory = _file_of(path)
            path = f"/proc/self/fd/{self._memory}"
        try:
            self.file = ZelkFile(path, storage_options=storage_options, name=name)
            self.mmap = self.mmap and not self.file.remote  # an object in a store is read, not mapped
        except BaseException:
            self._release_memory()
            raise

    def __repr__(self) -> str:
        return (
            f"<zelkio.TensorReader {self.path!r} tensors={len(self.file)} "
            f"framework={self.framework.name!r} device={self.device!r}>"
        )

    def __enter__(self) -> TensorReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        self.file.close()
        self._release_memory()

    def _release_memory(self) -> None:
        if self._memory is not None:
            os.close(self._memory)
            self._memory = None

    @property
    def path(self) -> str:
        return self.file.path

    def keys(self) -> list[str]:
        """Tensor names in file order, then the aliases of tied tensors."""
        return [*self.file.names(), *self.aliases]

    def __contains__(self, name: object) -> bool:
        return name in self.file or name in self.aliases

    @functools.cached_property
    def aliases(self) -> dict[str, str]:
        """{alias: tensor name} of the names saved as the same memory as a stored tensor."""
        return aliases_of(self.file.metadata, self.file, self.path)  # the file looks names up once asked

    def metadata(self) -> dict[str, Any]:
        """The metadata, with the amendment in effect merged in (the header digest, an embedded
        signature and the aliases left out: they describe the file, and `save` records them anew)."""
        metadata = without_integrity_keys(self.file.metadata)
        metadata.pop(ALIASES_KEY, None)
        return metadata

    def amendment(self) -> dict[str, Any]:
        """What the amendment in effect sets ({} for a file never amended), integrity keys left out."""
        return without_integrity_keys(self.file.amendment())

    def _record(self, name: str) -> TensorRecord:
        return self.file.record(self.aliases.get(name, name))

    def dtype(self, name: str) -> str:
        """ZELK dtype name of tensor `name` ("F32", "BF16", ...)."""
        return self._record(name).dtype

    def shape(self, name: str) -> list[int]:
        return list(self._record(name).shape)

    def nbytes(self, name: str) -> int:
        """Decoded size of tensor `name` in bytes."""
        return self._record(name).logical_nbytes

    def get_tensor(self, name: str) -> Any:
        """Tensor `name` decoded and verified into new memory of the framework and device."""
        return self._decode([self.file.position(self.aliases.get(name, name))])[0]

    def get_tensors(
        self, names: list[str] | None = None, workers: int | None = None, progress: Progress = False
    ) -> dict[str, Any]:
        """The tensors `names` (default: all, in file order, then the aliases) by name, decoded on
        `workers` threads; `progress` as for `load`. An alias shares the memory of its tensor."""
        aliases = self.aliases
        names = _bounds.name_list("names", "tensor names", names)
        if names is None:
            names, positions = self.file.names(), None
            stored = names
        else:
            stored = list(dict.fromkeys(aliases.get(name, name) for name in names))
            positions = [self.file.position(name) for name in stored]
        total = int(self.file.table.logical_nbytes(positions).sum()) if progress else 0
        with reporter(progress, total, self.file.path) as advance:
            decoded = self._decode(positions, workers, advance, keys=stored)
        if not aliases:
            return decoded
        result, given = {}, set()
        for name in names if positions is not None else [*names, *aliases]:
            tensor = decoded[aliases.get(name, name)]
            # The first name of a tensor gets the decoded object, later ones views of its memory.
            result[name] = share(tensor) if id(tensor) in given else tensor
            given.add(id(tensor))
        return result

    def get_slice(self, name: str) -> TensorSlice:
        """A view of tensor `name` that reads only what it is indexed with (see TensorSlice)."""
        return TensorSlice(self, self._record(name))

    def _decode(
        self,
        positions: list[int] | None,
        workers: int | None = None,
        advance: Callable[[int], None] | None = None,
        keys: list[str] | None = None,
    ) -> Any:
        """The tensors at `positions` of the file's table (None: all), decoded and verified: a list,
        or with `keys` (one a position) a dict of them by key."""
        return self.framework.read(self.file, positions, self.device, workers, advance, self.mmap, keys)


class TensorSlice:
    """Tensor `record` of an open reader, read on indexing, as numpy indexes: ints, slices (steps
    too), one `...`, `None` (a new axis), int lists or arrays and boolean masks, on any axis. Only
    the rows the first indexed axis touches are read (from a raw payload without checksum, or from
    the chunks that hold them); a payload with a checksum or compressed as one frame is read and
    verified whole."""

    def __init__(self, reader: TensorReader, record: TensorRecord) -> None:
        self._reader = reader
        self._record = record

    def __repr__(self) -> str:
        record = self._record
        return f"<zelkio.TensorSlice {record.name!r} of {self._reader.path!r} dtype={record.dtype} shape={list(record.shape)}>"

    @property
    def shape(self) -> list[int]:
        return list(self._record.shape)

    @property
    def dtype(self) -> str:
        return self._record.dtype

    def get_shape(self) -> list[int]:
        return self.shape

    def get_dtype(self) -> str:
        """The ZELK dtype name ("F32", "BF16", ...)."""
        return self._record.dtype

    def __getitem__(self, index: Any) -> Any:
        record = self._record
        subject = f"{self._reader.path}: tensor {record.name}"
        if record.dtype in PACKED_DTYPES:
            raise ValueError(f"{subject}: packed {record.dtype} tensors cannot be sliced")
        shape = list(record.shape)
        items = _index_items(index, shape, subject)
        first_axis = next((i for i, item in enumerate(items) if item is not None), None)
        if shape and first_axis is not None:
            item, first, stop = _rows_touched(items[first_axis], shape[0], subject)
            items = (*items[:first_axis], item, *items[first_axis + 1 :])
        else:
            first, stop = 0, shape[0] if shape else 1
        row_bytes = record.logical_nbytes // shape[0] if shape and shape[0] else record.logical_nbytes
        data, offset = self._reader.file.read_range(record.name, first * row_bytes, stop * row_bytes)
        start = first * row_bytes - offset
        holder = HOLDERS[record.dtype]
        block = (
            data[start : start + (stop - first) * row_bytes]
            .view(holder)
            .reshape([stop - first, *shape[1:]] if shape else [])
        )
        try:
            picked = np.asarray(block[items], order="C")
        except IndexError as error:  # an index of a later axis out of range: numpy's words, our subject
            raise IndexError(f"{subject}: {error}") from None
        return self._reader.framework.from_holder(record.dtype, picked, self._reader.device)


def _index_items(index: Any, shape: list[int], subject: str) -> tuple:
    """`index` as a tuple with `...` expanded, each item an int, a slice, None, an int array or a
    boolean array; IndexError for too many indices or an int out of range, TypeError for anything
    else."""
    items = index if isinstance(index, tuple) else (index,)
    converted = []
    for item in items:
        if item is None or item is Ellipsis or isinstance(item, slice):
            converted.append(item)
        elif isinstance(item, bool | np.bool_):
            raise TypeError(f"{subject}: a bool is not an index; use a boolean mask of the axis' length")
        elif isinstance(item, np.integer) or hasattr(item, "__index__") and not hasattr(item, "shape"):
            converted.append(operator.index(item))
        else:
            converted.append(_index_array(item, subject))
    if sum(item is Ellipsis for item in converted) > 1:
        raise IndexError(f"{subject}: an index can only have a single ellipsis")
    widths = [_axes_taken(item) for item in converted]
    if sum(widths) > len(shape):
        raise IndexError(f"{subject}: too many indices for a tensor of {len(shape)} dimensions")
    at = next((i for i, item in enumerate(converted) if item is Ellipsis), None)
    if at is not None:
        fill = len(shape) - sum(widths)
        converted[at : at + 1] = [slice(None)] * fill
        widths[at : at + 1] = [1] * fill
    axis = 0
    for item, width in zip(converted, widths):
        if isinstance(item, int) or isinstance(item, np.ndarray) and item.dtype != np.bool_:
            _check_in_range(np.asarray(item), axis, shape[axis], subject)
        axis += width
    return tuple(converted)


def _axes_taken(item: Any) -> int:
    """How many axes of the tensor an index item stands for (a boolean mask: its dimensions)."""
    if item is None or item is Ellipsis:
        return 0
    return item.ndim if isinstance(item, np.ndarray) and item.dtype == np.bool_ else 1


def _check_in_range(positions: np.ndarray, axis: int, size: int, subject: str) -> None:
    outside = (positions < -size) | (positions >= size)
    if outside.any():
        raise IndexError(
            f"{subject}: index {positions[outside].flat[0]} is out of range for axis {axis} of size {size}"
        )


def _index_array(item: Any, subject: str) -> np.ndarray:
    """An int or boolean numpy array of the list, array or tensor `item`."""
    if type(item).__module__.startswith("torch"):
        item = item.detach().cpu().numpy()
    try:
        array = np.asarray(item)
    except (TypeError, ValueError):
        array = None
    if array is not None and array.size == 0 and array.dtype == np.float64:
        array = array.astype(np.intp)  # an empty list selects nothing
    if array is None or not (array.dtype == np.bool_ or np.issubdtype(array.dtype, np.integer)):
        kind = type(item).__name__ if array is None else f"{type(item).__name__} of {array.dtype}"
        raise TypeError(
            f"{subject}: only ints, slices, ..., None, int lists and boolean masks index a slice, not {kind}"
        )
    return array


def _rows_touched(item: Any, size: int, subject: str) -> tuple[Any, int, int]:
    """(the index along the first axis relative to the first row touched, first row, end row);
    ints in `item` are in range."""
    if isinstance(item, int):
        row = item % size
        return 0, row, row + 1
    if isinstance(item, slice):
        start, stop, step = item.indices(size)
        rows = range(start, stop, step)
        if not rows:
            return slice(0, 0), 0, 0
        first, last = min(rows[0], rows[-1]), max(rows[0], rows[-1])
        local_stop = stop - first
        return slice(start - first, local_stop if local_stop >= 0 else None, step), first, last + 1
    if item.dtype == np.bool_:
        if item.ndim == 0 or item.shape[0] != size:
            raise IndexError(
                f"{subject}: boolean mask of shape {list(item.shape)} does not match axis 0 of size {size}"
            )
        rows = np.flatnonzero(item.reshape(size, -1).any(axis=1))
        if not rows.size:
            return item[0:0], 0, 0
        first, stop = int(rows[0]), int(rows[-1]) + 1
        return item[first:stop], first, stop
    rows = item % size if size else item
    if not rows.size:
        return rows, 0, 0
    first, stop = int(rows.min()), int(rows.max()) + 1
    return rows - first, first, stop


def open(  # noqa: A001
    path: Source,
    framework: str = "numpy",
    device: str = "cpu",
    *,
    mmap: bool = DEFAULT_MMAP,
    storage_options: Mapping[str, Any] | None = None,
) -> TensorReader:
    """Opens the ZELK file at `path` (or its bytes, or a binary file object, read whole into
    memory) for reading tensors as `framework` ("numpy" or "np", "torch" or "pt") tensors on
    `device` ("cpu", or "cuda:N" with torch; "meta" with torch gives tensors of their shapes and
    dtypes and no data, from the header alone: no payload is read, so none is checksummed or
    decoded). Nothing is decoded until asked for. With `mmap`,
    the file is mapped: host tensors stored raw are views of a private mapping of it (verified
    there, writes go to private copies of their pages), every other tensor new memory, and device
    tensors are filled from the mapping; without, every tensor is new memory. `path` may be
    s3://bucket/key or an http(s) URL, read by range with `storage_options` (endpoint_url,
    region, profile, anonymous, concurrency, ...: see docs/remote.md); it is never mapped."""
    return TensorReader(path, framework, device, mmap, storage_options)


def load(
    path: Source,
    names: list[str] | None = None,
    *,
    framework: str = "numpy",
    device: str = "cpu",
    workers: int | None = None,
    progress: Progress = False,
    mmap: bool = DEFAULT_MMAP,
    storage_options: Mapping[str, Any] | None = None,
) -> tuple[dict[str, Any], dict[str, Any]]:
    """(metadata, tensors) of the ZELK file at `path`: the metadata with any amendment merged in,
    and the tensors `names` (default: all) by name in that order, each decoded and verified, on
    `workers` threads (default: one per CPU). `path` may also be a folder of ZELK shards with
    their `*.zelk.index.json` (`zelkio convert --keep-shards` writes one), or that index: the
    tensors of every shard, the metadata of the first; or an s3:// or http(s):// location, read
    with `storage_options` as for `open`. `progress=True` shows a bar on a terminal; a callable
    is called as progress(done_bytes, total_bytes). `mmap` as for `open`."""
    names = _bounds.name_list("names", "tensor names", names)
    shards = _zelk_shards(path)
    if shards is None:
        with TensorReader(path, framework, device, mmap, storage_options) as reader:
            return reader.metadata(), reader.get_tensors(names, workers, progress)
    metadata, tensors = {}, {}
    for shard in shards:
        with TensorReader(shard, framework, device, mmap) as reader:
            metadata = metadata or reader.metadata()
            wanted = None if names is None else [name for name in names if name in reader]
            tensors.update(reader.get_tensors(wanted, workers, progress))
    if names is not None:
        missing = [name for name in names if name not in tensors]
        if missing:
            raise KeyError(f"{path}: no tensor named {missing[0]!r} in its shards")
        tensors = {name: tensors[name] for name in names}
    return metadata, tensors


def _zelk_shards(path: Source) -> list[str] | None:
    """The ZELK files of a sharded model at `path` (a folder holding one `*.zelk.index.json`, or
    that index), in the order the index names them; None for anything else."""
    if not isinstance(path, str | os.PathLike) or _remote.is_remote(path):
        return None
    path = os.fspath(path)
    if os.path.isdir(path):
        indexes = [name for name in sorted(os.listdir(path)) if name.endswith(ZELK_INDEX_SUFFIX)]
        if len(indexes) != 1:
            raise FormatError(
                f"{path}: a folder, not a ZELK file; a folder of ZELK shards holds one *{ZELK_INDEX_SUFFIX} "
                f"(found {len(indexes)})"
            )
        path = os.path.join(path, indexes[0])
    elif not path.endswith(ZELK_INDEX_SUFFIX):
        return None
    with builtins.open(path, "rb") as file:
        try:
            weight_map = json.loads(file.read())["weight_map"]
            shards = list(dict.fromkeys(weight_map.values()))
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            raise FormatError(f"{path}: not an index of ZELK shards ({error})") from None
    folder = os.path.dirname(path)
    for shard in shards:
        if not isinstance(shard, str) or os.path.basename(shard) != shard:
            raise FormatError(f"{path}: shard {shard!r} is not a file name in the index's folder")
    return [os.path.join(folder, shard) for shard in shards]
