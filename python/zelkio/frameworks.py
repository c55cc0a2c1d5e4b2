"""How tensors of each framework are made, filled and recognised: numpy (with ml_dtypes' types
for BF16 and F8 when installed) and torch (imported only when asked for).

A framework turns a tensor record into new, empty memory to decode into, turns decoded holder
arrays into its own tensors, and turns the tensors a caller saves into (dtype name, bytes) pairs.
"""

from __future__ import annotations

import functools
import importlib.util
from typing import Any

import numpy as np

from ._format import PACKED_DTYPES, packed_shape
from ._host_memory import CACHE_LINE, HUGE_PAGE, huge_page_bytes
from .file import require_gpu_runtime
from .progress import silent

__all__ = [
    "Framework",
    "NumpyFramework",
    "TorchFramework",
    "framework_named",
    "HOLDERS",
    "NUMPY_DTYPES",
    "tensor_bytes",
    "shared_names",
    "share",
]

# ZELK dtype -> the numpy type that holds one element's bytes exactly.
HOLDERS: dict[str, np.dtype] = {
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
    "F4": np.dtype(np.uint8),  # two packed elements a byte
    "F8_E4M3FNUZ": np.dtype(np.uint8),
    "F8_E5M2FNUZ": np.dtype(np.uint8),
    "C64": np.dtype(np.complex64),
    "C128": np.dtype(np.complex128),
}
# The holders of the dtypes that hold one element per holder item: all but the packed ones.
ELEMENT_HOLDERS: dict[str, np.dtype] = {
    dtype: holder for dtype, holder in HOLDERS.items() if dtype not in PACKED_DTYPES
}
# The dtypes numpy has as its own. Holders are little-endian (native where the module builds), so a
# big-endian array matches none of them.
NUMPY_DTYPES: dict[np.dtype, str] = {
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
    np.dtype(np.complex64): "C64",
    np.dtype(np.complex128): "C128",
}


def _ml_dtypes() -> dict[str, np.dtype]:
    """BF16 and the F8 dtypes as ml_dtypes' numpy types, {} when ml_dtypes is not installed."""
    if importlib.util.find_spec("ml_dtypes") is None:
        return {}
    import ml_dtypes

    names = {
        "BF16": "bfloat16",
        "F8_E5M2": "float8_e5m2",
        "F8_E4M3": "float8_e4m3fn",
        "F8_E8M0": "float8_e8m0fnu",
        "F8_E4M3FNUZ": "float8_e4m3fnuz",
        "F8_E5M2FNUZ": "float8_e5m2fnuz",
    }
    return {dtype: np.dtype(getattr(ml_dtypes, name)) for dtype, name in names.items() if hasattr(ml_dtypes, name)}


ML_DTYPES = _ml_dtypes()
# Every numpy dtype `save` takes as a tensor's own type.
SAVEABLE_NUMPY_DTYPES: dict[np.dtype, str] = {**NUMPY_DTYPES, **{np_type: name for name, np_type in ML_DTYPES.items()}}


def tensor_bytes(name: str, value: Any) -> tuple[str, np.ndarray]:
    """(dtype name, C-ordered numpy array of its element bytes' holder type) of one tensor given to
    `save`: a numpy array of a dtype the format has, a pair (dtype name, holder array), or a torch
    tensor (any device, any strides). TypeError or ValueError naming the tensor otherwise."""
    if isinstance(value, tuple):
        if len(value) != 2 or not isinstance(value[0], str):
            raise TypeError(f"tensor {name}: a pair must be (dtype_name, array)")
        dtype, array = value[0], np.asarray(value[1])
        holder = HOLDERS.get(dtype)
        if holder is None:
            raise ValueError(f"tensor {name}: dtype {dtype!r} has no numpy holder type")
        if dtype in PACKED_DTYPES and not array.ndim:
            raise ValueError(f"tensor {name}: {dtype} bytes need an array of at least one axis (two elements a byte)")
        if array.dtype != holder and ML_DTYPES.get(dtype) != array.dtype:
            raise ValueError(f"tensor {name}: {dtype} must be held in a {holder} array, not {array.dtype}")
        return dtype, np.asarray(array, order="C").view(holder)
    if type(value).__module__.startswith("torch"):
        return TorchFramework.tensor_bytes(name, value)
    if not isinstance(value, np.ndarray | np.generic):
        raise TypeError(
            f"tensor {name}: expected a numpy array, a torch tensor or a (dtype_name, array) pair, "
            f"not {type(value).__name__}"
        )
    array = np.asarray(value)
    dtype = SAVEABLE_NUMPY_DTYPES.get(array.dtype)
    if dtype is None:
        raise ValueError(
            f"tensor {name}: numpy dtype {array.dtype} has no ZELK dtype; "
            "give (dtype_name, array) for raw element bytes"
        )
    return dtype, np.asarray(array, order="C").view(HOLDERS[dtype])


def shared_names(tensors: dict[str, Any]) -> dict[str, str]:
    """{later name: first name} of the tensors of `tensors` that are the same view of the same
    memory as an earlier one (tied weights): same device, address, shape, strides and dtype.
    Empty tensors share nothing."""
    first: dict[tuple, str] = {}
    aliases = {}
    for name, value in tensors.items():
        key = _memory_view_key(value)
        if key is None:
            continue
        if key in first:
            aliases[name] = first[key]
        else:
            first[key] = name
    return aliases


def _memory_view_key(value: Any) -> tuple | None:
    if isinstance(value, tuple) and len(value) == 2:
        value = value[1]
    if isinstance(value, np.ndarray):
        if not value.size:
            return None
        return ("cpu", value.__array_interface__["data"][0], value.shape, value.strides, value.dtype.str)
    if type(value).__module__.startswith("torch") and hasattr(value, "untyped_storage"):
        if not value.numel() or value.is_meta or str(value.layout) != "torch.strided":
            return None  # no memory of its own to share: tensor_bytes refuses it, naming it
        address = value.untyped_storage().data_ptr() + value.storage_offset() * value.element_size()
        return (str(value.device), address, tuple(value.shape), value.stride(), str(value.dtype))
    return None


def share(value: Any) -> Any:
    """A new tensor object over the memory of `value` (a numpy array, a torch tensor or a pair)."""
    if isinstance(value, tuple):
        return (value[0], share(value[1]))
    return value.view() if isinstance(value, np.ndarray) else value.view(value.shape)


def element_shape(dtype: str, array: np.ndarray) -> list[int]:
    """The shape in elements of a tensor whose bytes `tensor_bytes` gave as `array`: packed F4
    holds two elements a byte along the last axis."""
    if dtype in PACKED_DTYPES:
        return [*array.shape[:-1], array.shape[-1] * 2]
    return list(array.shape)


class Framework:
    """What the reading side needs of a framework. The tensors to make are given as positions in
    the native tensor table of a file (`ZelkFile.table`; None: every tensor, in file order)."""

    name = ""

    def empty_many(
        self, table: Any, positions: list[int] | None, device: str, mapping: Any = None
    ) -> tuple[list[Any], Any, bool]:
        """(new tensors for the tensors at `positions`, the addresses of their first bytes, whether
        those are device memory). With `mapping` (of the table's file), host tensors whose bytes
        the file holds as they are become views of it, their address 0 (see host_arrays)."""
        raise NotImplementedError

    def finish_many(self, table: Any, positions: list[int] | None, tensors: list[Any]) -> list[Any]:
        """The decoded tensors as handed to the caller."""
        return tensors

    def from_holder(self, dtype: str, holder: np.ndarray, device: str) -> Any:
        """A tensor of `dtype` from a numpy array of its holder type (a slice's result)."""
        raise NotImplementedError

    def read(
        self,
        file: Any,
        positions: list[int] | None,
        device: str,
        workers: int | None,
        advance: Any,
        mapped: bool,
        keys: list[str] | None = None,
    ) -> Any:
        """The tensors at `positions` of the open ZelkFile `file` (None: all), decoded and verified
        on `workers` threads, `advance(bytes)` called as they are done (None: not at all). With
        `mapped`, host tensors whose bytes the file holds as they are are views of its mapping.
        A list, or with `keys` (one a position) a dict of them by key."""
        if advance is None or advance is silent:
            tensors = self.read_in_one_call(file, positions, device, workers, mapped, keys)
            if tensors is not None:
                return tensors
        mapping = file.mapping() if mapped else None
        tensors, addresses, on_gpu = self.empty_many(file.table, positions, device, mapping)
        file.decode_positions(positions, addresses, on_gpu, workers, advance, mapping)
        return _keyed(self.finish_many(file.table, positions, tensors), keys)

    def read_in_one_call(
        self,
        file: Any,
        positions: list[int] | None,
        device: str,
        workers: int | None,
        mapped: bool,
        keys: list[str] | None,
    ) -> Any:
        """`read` with no progress to report, made, decoded and keyed in one call into native code;
        None where this framework cannot (device memory, dtypes it has no way to make there)."""
        return None


def host_arrays(
    table: Any, positions: list[int] | None, holders: dict[str, np.dtype], mapping: Any = None
) -> tuple[list[np.ndarray], Any]:
    """(arrays, addresses) of host memory for the tensors at `positions` of `table`, each of its
    holder type in `holders` and its shape (flat uint8 bytes when `holders` lacks its dtype). With
    `mapping`, a tensor stored raw is a view of the mapping, address 0. Every other one is fresh
    memory starting on a cache line: tensors under a huge page are views of one shared block, so
    thousands of tiny tensors cost one allocation; that block, and each larger tensor, is
    huge_page_bytes from a huge page on."""
    return table.host_arrays(positions, holders, huge_page_bytes, HUGE_PAGE, CACHE_LINE, mapping)


def _keyed(tensors: list[Any], keys: list[str] | None) -> Any:
    return tensors if keys is None else dict(zip(keys, tensors))


def _positions(table: Any, positions: list[int] | None) -> Any:
    return range(len(table)) if positions is None else positions


def _packed(table: Any, position: int, dtype: str, tensor: Any) -> Any:
    """The flat bytes `tensor` of the tensor at `position`, shaped as its packed elements when
    its dtype packs them (F4: two a byte along the last axis)."""
    if dtype not in PACKED_DTYPES:
        return tensor
    record = table[position]
    return tensor.reshape(packed_shape(record.shape, record.logical_nbytes))


class NumpyFramework(Framework):
    """numpy arrays. With `real_dtypes` (and ml_dtypes installed), BF16 and F8 come back as arrays
    of ml_dtypes' types; otherwise, and always for F4, as pairs (dtype name, holder array)."""

    name = "numpy"

    def __init__(self, real_dtypes: bool = True) -> None:
        self.dtypes = {name: np_type for np_type, name in NUMPY_DTYPES.items()}
        if real_dtypes:
            self.dtypes.update(ML_DTYPES)
        self.holders = {dtype: self.dtypes.get(dtype, holder) for dtype, holder in ELEMENT_HOLDERS.items()}
        # The dtypes that come back as (dtype name, holder array) pairs.
        self.paired = set(HOLDERS) - self.dtypes.keys()

    def read_in_one_call(
        self,
        file: Any,
        positions: list[int] | None,
        device: str,
        workers: int | None,
        mapped: bool,
        keys: list[str] | None,
    ) -> Any:
        if device != "cpu":
            return None
        # Allocation (or mapping), decoding, pairing, packed shapes and the dict by name in one
        # call, the arrays made while the load runs: a load crosses into native code only a few times.
        return file.read_arrays(positions, self.holders, self.paired, workers, mapped, keys)

    def empty_many(
        self, table: Any, positions: list[int] | None, device: str, mapping: Any = None
    ) -> tuple[list[Any], Any, bool]:
        if device != "cpu":
            raise ValueError(f"framework 'numpy' holds tensors in host memory only, not on device {device!r}")
        arrays, addresses = host_arrays(table, positions, self.holders, mapping)
        return arrays, addresses, False

    def finish_many(self, table: Any, positions: list[int] | None, tensors: list[Any]) -> list[Any]:
        dtypes = table.dtypes(positions)
        if self.dtypes.keys() >= set(dtypes):
            return tensors
        return [
            tensor if dtype in self.dtypes else (dtype, _packed(table, position, dtype, tensor))
            for position, dtype, tensor in zip(_positions(table, positions), dtypes, tensors)
        ]

    def from_holder(self, dtype: str, holder: np.ndarray, device: str) -> Any:
        own = self.dtypes.get(dtype)
        return holder.view(own) if own is not None else (dtype, holder)


class TorchFramework(Framework):
    """torch tensors on any device torch knows; device memory is filled through the GPU runtime
    table, and "meta" tensors (shapes and dtypes, no data) are made without reading a payload. F4
    comes back as float4_e2m1fn_x2 (two elements an item, along the last axis), or its packed bytes
    as uint8 where torch lacks that type."""

    name = "torch"

    def __init__(self) -> None:
        import torch

        self.torch = torch
        self.dtypes = self.dtype_table(torch)
        # Host tensors are made natively, all in one call, from DLPack capsules typed as an empty
        # tensor of each dtype exports itself (packed dtypes come as their bytes, see finish_many).
        self.prototypes = {}
        for dtype, torch_type in self.dtypes.items():
            if dtype not in PACKED_DTYPES and _exports_dlpack(empty := torch.empty(0, dtype=torch_type)):
                self.prototypes[dtype] = empty
        self.from_dlpack = getattr(torch._C, "_from_dlpack", torch.utils.dlpack.from_dlpack)
        # Where this torch cannot export a dtype: the dtypes whose numpy holder torch.from_numpy
        # takes as another type of the same size.
        self.reinterpreted = {
            dtype: torch_type
            for dtype, torch_type in self.dtypes.items()
            if dtype in ELEMENT_HOLDERS and torch.from_numpy(np.empty(0, ELEMENT_HOLDERS[dtype])).dtype != torch_type
        }

    @staticmethod
    def dtype_table(torch: Any) -> dict[str, Any]:
        # Types that only newer torch releases have: F4 falls back to its packed bytes as uint8.
        newer = {
            "F8_E4M3FNUZ": getattr(torch, "float8_e4m3fnuz", None),
            "F8_E5M2FNUZ": getattr(torch, "float8_e5m2fnuz", None),
            "F4": getattr(torch, "float4_e2m1fn_x2", torch.uint8),
        }
        return {name: torch_type for name, torch_type in newer.items() if torch_type is not None} | {
            "BOOL": torch.bool,
            "I8": torch.int8,
            "U8": torch.uint8,
            "I16": torch.int16,
            "U16": torch.uint16,
            "I32": torch.int32,
            "U32": torch.uint32,
            "I64": torch.int64,
            "U64": torch.uint64,
            "F16": torch.float16,
            "BF16": torch.bfloat16,
            "F32": torch.float32,
            "F64": torch.float64,
            "F8_E5M2": torch.float8_e5m2,
            "F8_E4M3": torch.float8_e4m3fn,
            "F8_E8M0": torch.float8_e8m0fnu,
            "C64": torch.complex64,
            "C128": torch.complex128,
        }

    def read(
        self,
        file: Any,
        positions: list[int] | None,
        device: str,
        workers: int | None,
        advance: Any,
        mapped: bool,
        keys: list[str] | None = None,
    ) -> Any:
        if self.torch.device(device).type != "meta":
            return super().read(file, positions, device, workers, advance, mapped, keys)
        # Shapes and dtypes from the header alone: no payload is read, so none is verified.
        tensors = self.finish_many(file.table, positions, self._empty_on(file.table, positions, device))
        if advance is not None:
            advance(int(file.table.logical_nbytes(positions).sum()))
        return _keyed(tensors, keys)

    def read_in_one_call(
        self,
        file: Any,
        positions: list[int] | None,
        device: str,
        workers: int | None,
        mapped: bool,
        keys: list[str] | None,
    ) -> Any:
        if self.torch.device(device).type != "cpu":
            return None
        dtypes = file.table.dtype_set(positions)
        if not self.prototypes.keys() | PACKED_DTYPES >= dtypes:
            return None
        # Host tensors made and decoded in one call, as numpy's arrays are.
        if not PACKED_DTYPES & dtypes:
            return file.read_tensors(positions, self.prototypes, self.from_dlpack, workers, mapped, keys)
        tensors = file.read_tensors(positions, self.prototypes, self.from_dlpack, workers, mapped)
        return _keyed(self.finish_many(file.table, positions, tensors), keys)

    def empty_many(
        self, table: Any, positions: list[int] | None, device: str, mapping: Any = None
    ) -> tuple[list[Any], Any, bool]:
        if self.torch.device(device).type != "cpu":
            return self._device_empty(table, positions, device)
        dtypes = table.dtypes(positions)
        if self.prototypes.keys() | PACKED_DTYPES >= set(dtypes):
            tensors, addresses = table.host_tensors(
                positions, self.prototypes, self.from_dlpack, huge_page_bytes, HUGE_PAGE, CACHE_LINE, mapping
            )
            return tensors, addresses, False
        arrays, addresses = host_arrays(table, positions, ELEMENT_HOLDERS, mapping)
        from_numpy, reinterpreted = self.torch.from_numpy, self.reinterpreted
        if not reinterpreted.keys() & set(dtypes):
            return list(map(from_numpy, arrays)), addresses, False
        tensors = [
            from_numpy(array) if dtype not in reinterpreted else from_numpy(array).view(reinterpreted[dtype])
            for dtype, array in zip(dtypes, arrays)
        ]
        return tensors, addresses, False

    def finish_many(self, table: Any, positions: list[int] | None, tensors: list[Any]) -> list[Any]:
        dtypes = table.dtypes(positions)
        if not PACKED_DTYPES & set(dtypes):
            return tensors
        return [
            tensor if dtype not in PACKED_DTYPES else _packed(table, position, dtype, tensor).view(self.dtypes[dtype])
            for position, dtype, tensor in zip(_positions(table, positions), dtypes, tensors)
        ]

    def _device_empty(self, table: Any, positions: list[int] | None, device: str) -> tuple[list[Any], list[int], bool]:
        """New tensors in the memory of `device`, which is filled through the GPU runtime table."""
        tensors = self._empty_on(table, positions, device)
        require_gpu_runtime(f"device {device!r}")
        return tensors, [tensor.data_ptr() for tensor in tensors], True

    def _empty_on(self, table: Any, positions: list[int] | None, device: str) -> list[Any]:
        """torch.empty tensors on `device` for the tensors at `positions`; packed dtypes as their
        bytes (see finish_many)."""
        tensors = []
        for position in _positions(table, positions):
            record = table[position]
            if record.dtype in PACKED_DTYPES:
                shape = packed_shape(record.shape, record.logical_nbytes)
                tensors.append(self.torch.empty(shape, dtype=self.torch.uint8, device=device))
            else:
                tensors.append(self.torch.empty(record.shape, dtype=self.dtypes[record.dtype], device=device))
        return tensors

    def from_holder(self, dtype: str, holder: np.ndarray, device: str) -> Any:
        tensor = self.torch.from_numpy(holder).view(self.dtypes[dtype])
        return tensor if device == "cpu" else tensor.to(device)

    @staticmethod
    def tensor_bytes(name: str, tensor: Any) -> tuple[str, np.ndarray]:
        import torch

        by_type = {
            torch_type: dtype
            for dtype, torch_type in TorchFramework.dtype_table(torch).items()
            if torch_type is not torch.uint8 or dtype == "U8"
        }
        if not isinstance(tensor, torch.Tensor):
            raise TypeError(f"tensor {name}: expected a torch.Tensor, not {type(tensor).__name__}")
        dtype = by_type.get(tensor.dtype)
        if dtype is None:
            raise ValueError(f"tensor {name}: torch dtype {tensor.dtype} has no ZELK dtype")
        if tensor.layout is not torch.strided:
            raise TypeError(f"tensor {name}: a {tensor.layout} tensor is not stored; give its dense form (to_dense())")
        if tensor.is_meta:
            raise ValueError(f"tensor {name}: a tensor on the meta device holds no data to store")
        host = tensor.detach().to("cpu").contiguous()
        if dtype in PACKED_DTYPES and not host.dim():
            raise ValueError(f"tensor {name}: a {tensor.dtype} scalar has no shape in elements")
        holder = HOLDERS[dtype]
        # Reinterpreted as bytes, so that dtypes numpy lacks cross over unchanged.
        raw = host.reshape(-1).view(torch.uint8).numpy() if host.numel() else np.empty(0, np.uint8)
        return dtype, raw.view(holder).reshape(tuple(host.shape))


def _exports_dlpack(tensor: Any) -> bool:
    try:
        tensor.__dlpack__()
    except (BufferError, RuntimeError, TypeError):
        return False
    return True


def framework_named(name: str) -> Framework:
    """The framework for `framework=` of open and load: "numpy" (or "np") or "torch" (or "pt"),
    made once a process (torch's tables take longer to build than a small load takes)."""
    if name in ("numpy", "np"):
        return _shared_framework(NumpyFramework)
    if name in ("torch", "pt"):
        return _shared_framework(TorchFramework)
    raise ValueError(f"framework must be 'numpy' ('np') or 'torch' ('pt'), not {name!r}")


@functools.cache
def _shared_framework(kind: type[Framework]) -> Framework:
    return kind()
