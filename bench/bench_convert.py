"""Converting a safetensors model to ZELK: `zelkio convert` beside zstd and cp on the same bytes.

The model is the demo's transformer (bf16 weights, f32 norms), about 1 GB at the default 34
layers, written as one .safetensors file. Measured in the same run, each as the best of a few,
with the source page-cached and each output a new file (the last run's removed untimed):
- `zelkio convert --level 3 --checksum crc32` (byte shuffle chosen per tensor, the default) and
  the same with `--shuffle off`, beside `zstd -T0 -3` of the same file (one frame compressed on
  every core, no checksum, not synced), beside zstd followed by `sync` of its output, and beside
  zstd of the bytes shuffled as zelkio shuffles them (zstd works harder on those: the planes of
  sign and exponent bytes hold many short matches);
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

import numpy as np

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


def write_shuffled(path, tensors):
    """The tensors' bytes one after the other, each byte-shuffled by its element size: what
    zelkio compresses when it shuffles every tensor."""
    with open(path, "wb") as file:
        for value in tensors.values():
            array = value[1] if isinstance(value, tuple) else value
            planes = array.reshape(-1).view(np.uint8).reshape(-1, array.itemsize).T
            np.ascontiguousarray(planes).tofile(file)


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def remover(*paths):
    """Removes `paths` where they are, so that each timed run writes a new file."""
    return lambda: [os.remove(path) for path in paths if os.path.exists(path)]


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
        source, shuffled = folder / "model.safetensors", folder / "shuffled.bin"
        write_safetensors(source, tensors)
        write_shuffled(shuffled, tensors)
        del tensors
        size = os.path.getsize(source)
        target, squeezed, copied = (str(folder / name) for name in ("model.zelk", "z", "copy"))

        def best(*commands, output):
            return best_seconds(lambda: [run(command) for command in commands], args.runs, remover(output))

        def zelkio(*options):
            return best([*ZELKIO, *options, source, target], output=target), os.path.getsize(target)

        read = best_seconds(lambda: read_all(source), args.runs)
        zstd = best(["zstd", "-T0", "-3", "-q", "-f", str(source), "-o", squeezed], output=squeezed)
        zstd_size = os.path.getsize(squeezed)
        synced_zstd = best(
            ["zstd", "-T0", "-3", "-q", "-f", str(source), "-o", squeezed], ["sync", squeezed], output=squeezed
        )
        zstd_shuffled = best(["zstd", "-T0", "-3", "-q", "-f", str(shuffled), "-o", squeezed], output=squeezed)
        compressed, zelk_size = zelkio("--level", "3", "--checksum", "crc32")
        unshuffled, unshuffled_size = zelkio("--level", "3", "--checksum", "crc32", "--shuffle", "off")
        copy = best(["cp", str(source), copied], output=copied)
        synced_copy = best(["cp", str(source), copied], ["sync", copied], output=copied)
        raw, _ = zelkio("--level", "0", "--checksum", "none")

    def line(label, seconds, note=""):
        print(f"  {label:<44} {size / seconds / 1e6:7,.0f} MB/s{note}")

    print(
        f"{size / 1e6:,.0f} MB safetensors model, {os.cpu_count()} CPUs, best of {args.runs}, page-cached source, "
        f"new output files, load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after"
    )
    line("plain read of the source", read, "   (the limit)")
    line("zelkio convert --level 3 --checksum crc32", compressed, f"   size {zelk_size / size:.3f}, synced")
    line("  the same with --shuffle off", unshuffled, f"   size {unshuffled_size / size:.3f}, synced")
    line("zstd -T0 -3", zstd, f"   size {zstd_size / size:.3f}")
    line("zstd -T0 -3 + sync", synced_zstd)
    line("zstd -T0 -3 of every tensor byte-shuffled", zstd_shuffled)
    line("zelkio convert --level 0 --checksum none", raw, "   synced")
    line("cp", copy)
    line("cp + sync", synced_copy)
    print(
        f"  ratios: zstd/zelkio {zstd / compressed:.2f} (target >= 0.9; {zstd / unshuffled:.2f} with --shuffle off), "
        f"(zstd + sync)/zelkio {synced_zstd / compressed:.2f}, (zstd of shuffled bytes)/zelkio "
        f"{zstd_shuffled / compressed:.2f}\n"
        f"          cp/zelkio {copy / raw:.2f} (target >= 0.8), (cp + sync)/zelkio {synced_copy / raw:.2f}"
    )


if __name__ == "__main__":
    main()
