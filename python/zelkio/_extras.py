"""Optional dependencies: a clear message naming the extra to install when one is missing."""

import importlib
import importlib.util
from types import ModuleType


def require(module: str, user: str) -> ModuleType:
    """The module `module`, imported; ImportError saying `pip install zelkio[module]` when it is
    not installed (`user` names what needs it)."""
    if importlib.util.find_spec(module) is None:
        raise ImportError(f"{user} needs {module}, which is not installed: pip install zelkio[{module}]")
    return importlib.import_module(module)
