"""Parse speed of ZELK containers, from a descriptor and from memory, beside the limits of the
same machine (pread and memcpy of the same bytes) and, where installed, safetensors reading the
header of an equivalent file. Run: PYTHONPATH=python .venv/bin/python bench/bench_container.py"""

import mmap
import os
import struct
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "container"))
from zelk_builder import ARRAY, STRING, UINT32, container, pair, tensor

from bench_timing import best_seconds
from zelkio import cpp

TENSORS = 100_000
ARRAY_ITEMS = 1_000_000


def tensor_container():
    records = [tensor(f"model.layers.{i // 10}.weight_{i % 10}", [1], "F32", 4 * i) for i in range(TENSORS)]
    return container(records, data=bytes(4 * TENSORS))


def array_container(tag, items):
    return container(metadata=[pair("tokenizer.values", ARRAY, (tag, items))])


def measure(path, name, items):
    data = path.read_bytes()
    fd = os.open(path, os.O_RDONLY)
    try:
        mapped = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
        address = np.frombuffer(mapped, np.uint8).ctypes.data
        header_length = cpp.parse_metadata_fd(fd, str(path), len(data))["header_length"]
        t_fd = best_seconds(lambda: cpp.parse_metadata_fd(fd, str(path), len(data)))
        t_buffer = best_seconds(lambda: cpp.parse_metadata_buffer(address, len(data), str(path)))
        t_pread = best_seconds(lambda: os.pread(fd, header_length, 0))
        view = np.frombuffer(data, np.uint8)[:header_length]
        t_memcpy = best_seconds(view.copy)
    finally:
        os.close(fd)
    print(f"{name}: {header_length / 1e6:.1f} MB of directories, {items:,} items")
    print(f"  parse from memory      {t_buffer * 1e3:8.1f} ms  {items / t_buffer / 1e6:6.2f} M items/s")
    print(
        f"  parse from descriptor  {t_fd * 1e3:8.1f} ms  {items / t_fd / 1e6:6.2f} M items/s"
        f"  fd/buffer {t_fd / t_buffer:.2f}x (goal <= 1.3x)"
    )
    print(
        f"  limit: pread {t_pread * 1e3:.1f} ms, copy {t_memcpy * 1e3:.1f} ms of the same bytes"
        f"  (parse from memory is {t_buffer / t_memcpy:.0f}x a copy)"
    )
    return t_buffer


def safetensors_peer(folder, t_zelk):
    try:
        from safetensors import safe_open
        from safetensors.numpy import save_file
    except ImportError:
        print("safetensors: not installed, peer skipped")
        return
    path = folder / "peer.safetensors"
    save_file({f"model.layers.{i // 10}.weight_{i % 10}": np.zeros(1, np.float32) for i in range(TENSORS)}, path)

    def read_header():
        with safe_open(path, "numpy") as f:
            return list(f.keys())

    t_peer = best_seconds(read_header)
    header = struct.unpack("<Q", path.read_bytes()[:8])[0]
    print(
        f"safetensors peer: header of {header / 1e6:.1f} MB, {TENSORS:,} tensors read in {t_peer * 1e3:.1f} ms;"
        f" zelkio from memory / safetensors = {t_zelk / t_peer:.2f}x"
    )


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        cases = [
            ("tensor directory", tensor_container(), TENSORS),
            ("metadata UINT32 array", array_container(UINT32, list(range(ARRAY_ITEMS))), ARRAY_ITEMS),
            ("metadata STRING array", array_container(STRING, [f"tok{i}" for i in range(ARRAY_ITEMS)]), ARRAY_ITEMS),
        ]
        timings = {}
        for name, data, items in cases:
            path = folder / f"{name.replace(' ', '_')}.zelk"
            path.write_bytes(data)
            timings[name] = measure(path, name, items)
        safetensors_peer(folder, timings["tensor directory"])


if __name__ == "__main__":
    main()
