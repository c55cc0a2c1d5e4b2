"""zelkio: fast, verified loading of model weights from files into host or GPU memory."""

from . import cpp
from .errors import ChecksumError, FormatError

__all__ = ["ChecksumError", "FormatError", "cpp"]
