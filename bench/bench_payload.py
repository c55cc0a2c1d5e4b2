"""Payload pipeline speed beside the limits measured in the same run.

Prints GB/s for each operation next to memcpy, a plain pread of the same bytes, the `zstd`
command's single-thread decompression of the same frame and `openssl speed` for SHA-256, with the
ratio of each pair. Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_payload.py
"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from bench_timing import best_seconds, gbps
from zelkio import cpp

ROOT = Path(__file__).resolve().parents[1]
KERNELS = ROOT / "build" / "dev" / "native" / "payload_kernels"
ZERO_FIELD = bytes(32)


def pread_into(fd, array, offset=0):
    view, done = memoryview(array).cast("B"), 0
    while done < len(view):
        got = os.preadv(fd, [view[done:]], offset + done)
        if got <= 0:
            raise OSError("short read")
        done += got


def row(name, value, limit_name, limit):
    print(f"{name:<46} {value:6.2f} GB/s   {limit_name:<30} {limit:6.2f} GB/s   ratio {value / limit:5.2f}")


def kernel_figures(mib):
    lines = subprocess.run([KERNELS, str(mib)], capture_output=True, text=True, check=True).stdout.split("\n")
    return {name: float(value) for name, value in (line.split() for line in lines if line)}


def openssl_sha256_gbps():
    out = subprocess.run(
        ["openssl", "speed", "-evp", "sha256", "-bytes", str(16 << 20), "-seconds", "1"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    match = re.search(r"^sha256\s+([\d.]+)k", out, re.MULTILINE)
    return float(match.group(1)) * 1000 / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="payload size in MiB (default 256)")
    size = parser.parse_args().mib << 20

    print(f"payload size {size >> 20} MiB, best of 3; ratio = figure / limit\n")
    kernels = kernel_figures(size >> 20)
    memcpy = kernels["memcpy"]
    row("crc32_of (in memory)", kernels["crc32_of"], "memcpy", memcpy)
    for name in sorted((k for k in kernels if k.startswith("byte_unshuffle_")), key=lambda k: int(k.split("_")[-1])):
        row(f"{name} (in memory)", kernels[name], "memcpy", memcpy)
    row("sha256_of (in memory)", kernels["sha256_of"], "openssl speed -evp sha256", openssl_sha256_gbps())
    print()

    with tempfile.TemporaryDirectory() as tmp:
        raw = Path(tmp) / "raw.bin"
        rng = np.random.default_rng(1)
        # Weights-like values: float32 normals compress a little, as real tensors do.
        rng.standard_normal(size // 4, dtype=np.float32).tofile(raw)
        fd = os.open(raw, os.O_RDONLY)
        destination = np.ones(size, dtype=np.uint8)
        address = destination.ctypes.data

        pread_s = best_seconds(lambda: pread_into(fd, destination))
        pread = gbps(size, pread_s)
        decode_s = best_seconds(
            lambda: cpp.decode_payload_fd(fd, str(raw), "t", 0, size, size, 0, 0, 0, 0, ZERO_FIELD, address, False)
        )
        decode = gbps(size, decode_s)
        row("decode_payload_fd (raw, no checksum)", decode, "pread of the same bytes", pread)
        # The destination must stay untouched on failure, so the bytes are read, then copied.
        row("decode_payload_fd (raw, no checksum)", decode, "pread + memcpy in sequence", 1 / (1 / pread + 1 / memcpy))
        crc_s = best_seconds(lambda: cpp.payload_crc32_fd(fd, str(raw), 0, size))
        row("payload_crc32_fd", gbps(size, crc_s), "pread of the same bytes", pread)
        sha_s = best_seconds(lambda: cpp.payload_sha256_fd(fd, str(raw), 0, size), runs=1)
        row("payload_sha256_fd", gbps(size, sha_s), "openssl speed -evp sha256", openssl_sha256_gbps())
        os.close(fd)

        if shutil.which("zstd") is None:
            print("zstd command not found: zstd comparison skipped")
            return
        frame = Path(tmp) / "frame.zst"
        subprocess.run(["zstd", "-q", "-3", "-T1", "-f", "-o", frame, raw], check=True)
        frame_size = frame.stat().st_size
        fd = os.open(frame, os.O_RDONLY)
        command_s = best_seconds(
            lambda: subprocess.run(["zstd", "-q", "-d", "-T1", "-c", frame], stdout=subprocess.DEVNULL, check=True)
        )
        zstd_s = best_seconds(
            lambda: cpp.decode_payload_fd(
                fd, str(frame), "t", 0, frame_size, size, 1, 1, 0, 0, ZERO_FIELD, address, False
            )
        )
        row(
            f"decode_payload_fd (zstd, ratio {frame_size / size:.2f})",
            gbps(size, zstd_s),
            "zstd -d -T1 of the same frame",
            gbps(size, command_s),
        )
        os.close(fd)


if __name__ == "__main__":
    main()
