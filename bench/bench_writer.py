"""Container writer and tensor encoder speed beside `cp` and `zstd` measured in the same run.

write_file copies raw payloads from a page-cached source into a new container, compared with
`cp --reflink=never` of the same source; encode_file_tensors compresses bf16 weights in one
thread, compared with `zstd -T1` of the same bytes at the same level. Ratios are figure / peer.
Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_writer.py
"""

import argparse
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from bench_payload import row
from bench_timing import best_seconds, gbps
from zelkio import cpp
from zelkio.demo import to_bf16

TENSOR_MIB = 16
ZSTD = 1


def tensor_entries(source, size):
    """write_file / encode_file_tensors dicts for `size` bytes of `source`, as U8 tensors of
    TENSOR_MIB each, stored back to back."""
    step = TENSOR_MIB << 20
    return [
        {
            "name": f"t{offset // step}",
            "logical_dtype": "U8",
            "shape": [min(step, size - offset)],
            "payload_offset": offset,
            "logical_nbytes": min(step, size - offset),
            "stored_nbytes": min(step, size - offset),
            "src_filename": str(source),
            "src_offset": offset,
        }
        for offset in range(0, size, step)
    ]


def fresh(path, work):
    """Runs work() on a path that does not exist yet, as each writer would meet it."""

    def run():
        path.unlink(missing_ok=True)
        work()

    return run


def bench_write_file(folder, size):
    source = folder / "raw.bin"
    # Content does not matter to a copy; a weights-like file anyway.
    np.random.default_rng(1).integers(0, 256, size, dtype=np.uint8).tofile(source)
    subprocess.run(["cat", str(source)], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    entries = tensor_entries(source, size)
    container, copy = folder / "out.zelk", folder / "copy.bin"

    ours = best_seconds(fresh(container, lambda: cpp.write_file(str(container), entries, {}, 32)))
    cp = best_seconds(
        fresh(copy, lambda: subprocess.run(["cp", "--reflink=never", str(source), str(copy)], check=True))
    )
    row(f"write_file ({len(entries)} raw payloads)", gbps(size, ours), "cp --reflink=never", gbps(size, cp))
    for path in (source, container, copy):
        path.unlink()


def bench_encoder(folder, size, levels):
    source = folder / "weights.bin"
    rng = np.random.default_rng(2)
    to_bf16(rng.standard_normal(size // 2, dtype=np.float32) * np.float32(0.02)).tofile(source)
    entries = tensor_entries(source, size)
    encoded, frame = folder / "encoded.bin", folder / "frame.zst"

    for level in levels:
        ours = best_seconds(fresh(encoded, lambda: cpp.encode_file_tensors(str(encoded), entries, ZSTD, level, 1.0)))
        command = best_seconds(
            fresh(
                frame,
                lambda: subprocess.run(
                    ["zstd", "-q", "-T1", f"-{level}", "-f", "-o", str(frame), str(source)], check=True
                ),
            )
        )
        print(
            f"level {level}: stored/raw {encoded.stat().st_size / size:.3f} here, "
            f"{frame.stat().st_size / size:.3f} for zstd"
        )
        row(f"encode_file_tensors (bf16, level {level})", gbps(size, ours), f"zstd -T1 -{level}", gbps(size, command))
    source.unlink()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copy-mib", type=int, default=1024, help="write_file payload MiB (default 1024)")
    parser.add_argument("--encode-mib", type=int, default=256, help="encoder input MiB (default 256)")
    parser.add_argument("--levels", type=int, nargs="+", default=[1, 3], help="zstd levels (default 1 3)")
    parser.add_argument("--dir", default=None, help="folder for the files (default: the system's temporary one)")
    args = parser.parse_args()

    print(f"best of 3; ratio = figure / peer; tensors of {TENSOR_MIB} MiB\n")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        bench_write_file(Path(tmp), args.copy_mib << 20)
        bench_encoder(Path(tmp), args.encode_mib << 20, args.levels)


if __name__ == "__main__":
    main()
