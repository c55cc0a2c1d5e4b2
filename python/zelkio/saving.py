"""Writing ZELK files from numpy arrays and torch tensors in memory: `save`."""

from __future__ import annotations

import os
from typing import Any

from . import zelk

__all__ = ["save"]


def save(
    path: str | os.PathLike[str], tensors: dict[str, Any], metadata: dict[str, Any] | None = None, **options: Any
) -> None:
    """Writes `tensors` (name -> numpy array, torch tensor or (dtype_name, holder array), in file
    order) and `metadata` to a new ZELK file at `path`, replacing it only once whole."""
    zelk.save(path, tensors, metadata, **options)
