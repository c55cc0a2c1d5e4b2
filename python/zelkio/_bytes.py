"""ZELK files as bytes in memory: what the `save` and `load` of the framework modules build on."""

from __future__ import annotations

import os
import tempfile
from typing import Any

from . import reading, saving


def save(tensors: dict[str, Any], metadata: dict[str, Any] | None, options: dict[str, Any]) -> bytes:
    """The bytes of the ZELK file `saving.save` would write for `tensors` and `metadata`."""
    with tempfile.TemporaryDirectory(prefix="zelkio-") as folder:
        path = os.path.join(folder, "tensors.zelk")
        saving.save(path, tensors, metadata, **options)
        with open(path, "rb") as file:
            return file.read()


def load(data: bytes | bytearray | memoryview, framework: str) -> dict[str, Any]:
    """The tensors of the ZELK file whose bytes are `data`, each verified."""
    if not isinstance(data, bytes | bytearray | memoryview):
        raise TypeError(f"data must be the bytes of a ZELK file, not {type(data).__name__}")
    return reading.load(data, framework=framework)[1]
