"""Lazy reads: `zelkio.open(...).get_tensor` of one tensor beside safetensors' `safe_open`, the bytes
`get_slice` reads for 1/8 of the rows of a chunked tensor, and `load(framework="torch")` beside
`safetensors.torch.load_file`, in the same run on page-cached files.

Ratios are peer time / zelkio time (1.0 as fast, above 1 faster); slice reads are the bytes the
process read (/proc/self/io rchar) over the tensor's size, beside the bound 1/8 + one chunk.
Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_open.py
"""

import argparse
import tempfile
from pathlib import Path

import numpy as np
import torch
from safetensors import safe_open
from safetensors.numpy import save_file
from safetensors.torch import load_file as torch_load_file

import zelkio
import zelkio.torch as zt
from bench_timing import best_seconds


def bytes_read():
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


def touch_pages(tensors):
    return sum(float(tensor.reshape(-1)[::1024].sum()) for tensor in tensors.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=1024, help="model size")
    parser.add_argument("--tensor-mib", type=int, default=256, help="size of the sliced tensor")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    layer = (rng.standard_normal((1024, 4096)) * 0.02).astype(np.float32)  # 16 MiB
    tensors = {f"layer{i}.weight": layer for i in range(max(1, args.mib // 16))}
    one = "layer0.weight"
    with tempfile.TemporaryDirectory(dir=Path(__file__).resolve().parents[1] / "build") as tmp:
        folder = Path(tmp)
        save_file(tensors, str(folder / "m.safetensors"))
        zelkio.save(folder / "m.zelk", tensors, compress=False, checksum=None)

        def ours():
            with zelkio.open(folder / "m.zelk") as f:
                return f.get_tensor(one)

        def theirs():
            with safe_open(str(folder / "m.safetensors"), framework="np") as f:
                return f.get_tensor(one)

        a, b = best_seconds(ours, args.runs), best_seconds(theirs, args.runs)
        print(
            f"{len(tensors)} tensors, {args.mib} MiB; open + get_tensor of one 16 MiB tensor: "
            f"{a * 1e3:.2f} ms, safe_open {b * 1e3:.2f} ms, ratio {b / a:.2f}"
        )

        rows = args.tensor_mib * 2**20 // (4096 * 4)
        big = (rng.standard_normal((rows, 4096)) * 0.02).astype(np.float32)
        chunk = 4 << 20
        zelkio.save(folder / "big.zelk", {"w": big}, chunk_bytes=chunk, checksum="crc32")
        with zelkio.open(folder / "big.zelk") as f:
            before = bytes_read()
            part = f.get_slice("w")[: rows // 8]
            read = bytes_read() - before
        assert np.array_equal(part, big[: rows // 8])
        print(
            f"get_slice of 1/8 of the rows of a chunked {args.tensor_mib} MiB tensor read "
            f"{read / big.nbytes:.4f} of its bytes (stored, compressed); bound 1/8 + one chunk = "
            f"{(big.nbytes / 8 + chunk) / big.nbytes:.4f}"
        )

        torch_tensors = {name: torch.from_numpy(array) for name, array in tensors.items()}
        zt.save_file(torch_tensors, folder / "t.zelk", compress=False, checksum=None)
        # safetensors maps the file and reads a page when it is first touched: both sides touch
        # one float of every page, so each has its bytes in memory when timed.
        a = best_seconds(lambda: touch_pages(zt.load_file(folder / "t.zelk")), args.runs)
        b = best_seconds(lambda: touch_pages(torch_load_file(str(folder / "m.safetensors"))), args.runs)
        size = sum(t.nbytes for t in tensors.values())
        print(
            f"load(framework='torch') {size / a / 1e9:.2f} GB/s, safetensors.torch.load_file "
            f"{size / b / 1e9:.2f} GB/s, ratio {b / a:.2f}"
        )


if __name__ == "__main__":
    main()
