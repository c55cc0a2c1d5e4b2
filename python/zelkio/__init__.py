"""zelkio: fast, verified loading of model weights from files into host or GPU memory."""

from . import cpp

__all__ = ["cpp"]
