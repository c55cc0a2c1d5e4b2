"""torch frontend in the shape safetensors users know: `load_file`, `save_file`, `load`, `save`."""

from __future__ import annotations

import os
from typing import Any

from . import reading, saving

__all__ = ["load_file", "save_file"]


def load_file(path: str | os.PathLike[str], device: str = "cpu") -> dict[str, Any]:
    """Every tensor of the ZELK file at `path` as torch tensors on `device`, by name in file order."""
    return reading.load(path, framework="torch", device=device)[1]


def save_file(
    tensors: dict[str, Any], path: str | os.PathLike[str], metadata: dict[str, Any] | None = None, **options: Any
) -> None:
    """Writes torch tensors (any device, any strides) and `metadata` to a new ZELK file at `path`."""
    saving.save(path, tensors, metadata, **options)
