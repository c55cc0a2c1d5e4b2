"""zelkio: fast, verified loading of model weights from files into host or GPU memory.

with zelkio.open("model.zelk", framework="torch") as f:
    shard = f.get_slice("embed")[rank * rows:(rank + 1) * rows]
metadata, tensors = zelkio.load("model.zelk")
zelkio.save("copy.zelk", tensors, metadata)
zelkio.kv.save("cache.zelkkv", [{"array": keys, "layer_id": 0, "token_count": 16}])
"""

__version__ = "0.1.0"  # the one place it is set: the wheel's version is read from here

from . import cpp, kv
from .errors import ChecksumError, FormatError
from .file import ZelkFile
from .reading import TensorReader, TensorSlice, load, open  # noqa: A004
from .saving import save
from .signing import sign, verify_signature

__all__ = [
    "ChecksumError",
    "FormatError",
    "TensorReader",
    "TensorSlice",
    "ZelkFile",
    "__version__",
    "cpp",
    "kv",
    "load",
    "open",
    "save",
    "sign",
    "verify_signature",
]
