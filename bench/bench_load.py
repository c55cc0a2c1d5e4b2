"""Loading a whole model into numpy arrays: zelkio.zelk.load beside reading the same bytes and
beside safetensors (when installed) loading the same tensors, all measured in the same run.

The model is the demo's transformer (bf16 weights, f32 norms). ZELK is loaded raw without
checksums, raw with CRC-32, raw with SHA-256 and zstd-compressed with CRC-32; the limit is one
`pread` of the tensors' bytes into one new buffer; the peer is `safetensors.numpy.load_file`.
Files are page-cached. Ratios are time of the limit (or peer) / time of zelkio: 1.0 is as fast.
Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_load.py
"""

import argparse
import os
import tempfile
from pathlib import Path

import numpy as np

from bench_payload import pread_into
from bench_timing import best_seconds
from zelkio import demo, zelk

VARIANTS = [
    ("raw, no checksum", dict(compress=False, checksum=None)),
    ("raw, crc32", dict(compress=False, checksum="crc32")),
    ("raw, sha256", dict(compress=False, checksum="sha256")),
    ("zstd-3, crc32", dict(compress=True, checksum="crc32")),
]


def safetensors_seconds(folder, tensors, runs):
    try:
        from safetensors.numpy import load_file, save_file
    except ImportError:
        return None
    path = folder / "model.safetensors"
    # safetensors has no bf16 in numpy: its bytes go as uint16, the same bytes to read.
    save_file({name: value[1] if isinstance(value, tuple) else value for name, value in tensors.items()}, path)
    return best_seconds(lambda: load_file(path), runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    _, tensors = demo.make_model(args.layers, 1024, 2816, 32000)
    size = sum(demo.nbytes(value) for value in tensors.values())
    with tempfile.TemporaryDirectory(dir=Path(__file__).resolve().parents[1] / "build") as tmp:
        folder = Path(tmp)
        zelk.save(folder / "raw.zelk", tensors, compress=False, checksum=None)
        fd = os.open(folder / "raw.zelk", os.O_RDONLY)
        try:
            # Into new memory each time, as a load must: its first touch of every page is counted.
            limit = best_seconds(lambda: pread_into(fd, np.empty(size, np.uint8)), args.runs)
        finally:
            os.close(fd)
        peer = safetensors_seconds(folder, tensors, args.runs)
        print(
            f"{len(tensors)} tensors, {size / 1e6:.0f} MB, {os.cpu_count()} CPUs, best of {args.runs}; "
            f"pread of the raw file {size / limit / 1e9:.2f} GB/s"
            + (f", safetensors load_file {size / peer / 1e9:.2f} GB/s" if peer else ", safetensors not installed")
        )
        for name, options in VARIANTS:
            path = folder / "model.zelk"
            zelk.save(path, tensors, **options)
            ours = best_seconds(lambda: zelk.load(path), args.runs)
            line = f"zelk.load {name:<18} {size / ours / 1e9:6.2f} GB/s   pread/zelkio {limit / ours:5.2f}"
            print(line + (f"   safetensors/zelkio {peer / ours:5.2f}" if peer else ""))


if __name__ == "__main__":
    main()
