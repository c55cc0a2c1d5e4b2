"""zelkio: fast, verified loading of model weights from files into host or GPU memory.

with zelkio.open("model.zelk", framework="torch") as f:
    shard = f.get_slice("embed")[rank * rows:(rank + 1) * rows]
metadata, tensors = zelkio.load("model.zelk")
zelkio.save("copy.zelk", tensors, metadata)
zelkio.amend("copy.zelk", {"revision": 2})
zelkio.kv.save("cache.zelkkv", [{"array": keys, "layer_id": 0, "token_count": 16}])
"""

__version__ = "0.1.0"  # the one place it is set: the wheel's version is read from here

import importlib
from typing import TYPE_CHECKING, Any

from . import cpp
from .errors import ChecksumError, FormatError

if TYPE_CHECKING:  # what the lazy names below are, for type checkers
    from . import kv
    from .file import ZelkFile
    from .reading import TensorReader, TensorSlice, load, open
    from .saving import amend, save
    from .signing import sign, verify_signature

# Imported on first use (they bring numpy in), so that the `zelkio` command starts without it.
_LAZY = {
    "kv": None,
    "ZelkFile": "file",
    "TensorReader": "reading",
    "TensorSlice": "reading",
    "load": "reading",
    "open": "reading",
    "save": "saving",
    "amend": "saving",
    "sign": "signing",
    "verify_signature": "signing",
}


def __getattr__(name: str) -> Any:
    if name not in _LAZY:
        raise AttributeError(f"module 'zelkio' has no attribute {name!r}")
    module = _LAZY[name]
    value = importlib.import_module(f".{module or name}", __name__)
    if module is not None:
        value = getattr(value, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY})


__all__ = [
    "ChecksumError",
    "FormatError",
    "TensorReader",
    "TensorSlice",
    "ZelkFile",
    "__version__",
    "amend",
    "cpp",
    "kv",
    "load",
    "open",
    "save",
    "sign",
    "verify_signature",
]
