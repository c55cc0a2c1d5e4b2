"""Converting a safetensors model to ZELK: `zelkio convert` beside zstd and cp on the same bytes.

The model is the demo's transformer (bf16 weights, f32 norms), about 1 GB at the default 34
layers, written as one .safetensors file. Measured in the same run, each as the best of a few,
with the source page-cached and each output replacing the one of the run before:
- `zelkio convert --level 3 --checksum crc32` (byte shuffle chosen per tensor, the default) and
  the same with `--shuffle off`, beside `zstd -T0 -3` of the same file (one frame compressed on
  every core, no checksum, not synced) and beside zstd followed by `sync` of its output;
- `zelkio convert --level 0 --checksum none` (every tensor copied raw) beside `cp` (a copy by the
  kernel, not synced) and beside `cp` followed by `sync` of the copy;
- a plain read of the source into memory, the limit of both.
Every zelkio run includes starting the interpreter and syncing the output before renaming it
into place (it survives a power cut), which the plain peers do not. The targets compare with the
plain peers; the synced peers show what the sync itself costs.
Ratios are time of the peer / time of zelkio: 1.0 is as fast.
Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_convert.py
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_timing import best_seconds
from zelkio import demo

ZELKIO = [sys.executable, "-m", "zelkio", "convert", "--quiet"]


def write_safetensors(path, tensors):
    """The tensors as one safetensors file, BF16 kept as its dtype name."""
    header, offset = {}, 0
    for name, value in tensors.items():
        dtype, array = value if isinstance(value, tuple) else ({"float32": "F32"}[str(value.dtype)], value)
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + array.nbytes]}
        offset += array.nbytes
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as file:
        file.write(struct.pack("<Q", len(text)) + text)
        for value in tensors.values():
            (value[1] if isinstance(value, tuple) else value).tofile(file)


def read_all(path):
    with open(path, "rb", buffering=0) as file:
        buffer = bytearray(64 * 2**20)
        while file.readinto(buffer):
            pass


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=34)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("zstd") is None:
        sys.exit("bench_convert: the zstd command is needed (scripts/setup.sh installs it)")
    load_before = os.getloadavg()[0]
    _, tensors = demo.make_model(args.layers, 1024, 2816, 32000)
    with tempfile.TemporaryDirectory(dir=Path(__file__).resolve().parents[1] / "build") as tmp:
        folder = Path(tmp)
        source = folder / "model.safetensors"
        write_safetensors(source, tensors)
        del tensors
        size = os.path.getsize(source)
        target = str(folder / "model.zelk")
        read = best_seconds(lambda: read_all(source), args.runs)
        squeezed = str(folder / "z")
        zstd_command = ["zstd", "-T0", "-3", "-q", "-f", str(source), "-o", squeezed]
        zstd = best_seconds(lambda: run(zstd_command), args.runs)
        synced_zstd = best_seconds(lambda: (run(zstd_command), run(["sync", squeezed])), args.runs)
        compressed = best_seconds(
            lambda: run([*ZELKIO, "--level", "3", "--checksum", "crc32", source, target]), args.runs
        )
        zelk_size = os.path.getsize(target)
        unshuffled = best_seconds(
            lambda: run([*ZELKIO, "--level", "3", "--checksum", "crc32", "--shuffle", "off", source, target]),
            args.runs,
        )
        unshuffled_size = os.path.getsize(target)
        zstd_size = os.path.getsize(squeezed)
        os.remove(squeezed)
        copy = best_seconds(lambda: run(["cp", str(source), str(folder / "copy")]), args.runs)
        synced_copy = best_seconds(
            lambda: (run(["cp", str(source), str(folder / "copy")]), run(["sync", str(folder / "copy")])), args.runs
        )
        os.remove(folder / "copy")
        raw = best_seconds(lambda: run([*ZELKIO, "--level", "0", "--checksum", "none", source, target]), args.runs)

    def line(label, seconds, note=""):
        print(f"  {label:<42} {size / seconds / 1e6:7,.0f} MB/s{note}")

    print(
        f"{size / 1e6:,.0f} MB safetensors model, {os.cpu_count()} CPUs, best of {args.runs}, page-cached source, "
        f"load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after"
    )
    line("plain read of the source", read, "   (the limit)")
    line("zelkio convert --level 3 --checksum crc32", compressed, f"   size {zelk_size / size:.3f}, synced")
    line("  the same with --shuffle off", unshuffled, f"   size {unshuffled_size / size:.3f}, synced")
    line("zstd -T0 -3", zstd, f"   size {zstd_size / size:.3f}")
    line("zstd -T0 -3 + sync", synced_zstd)
    line("zelkio convert --level 0 --checksum none", raw, "   synced")
    line("cp", copy)
    line("cp + sync", synced_copy)
    print(
        f"  ratios: zstd/zelkio {zstd / compressed:.2f} (target >= 0.9; {zstd / unshuffled:.2f} with --shuffle off), "
        f"(zstd + sync)/zelkio {synced_zstd / compressed:.2f}\n"
        f"          cp/zelkio {copy / raw:.2f} (target >= 0.8), (cp + sync)/zelkio {synced_copy / raw:.2f}"
    )


if __name__ == "__main__":
    main()
