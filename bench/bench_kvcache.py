"""KV-cache container speed: writing and parsing 10 000 entries, and decoding every entry of a
1 GiB cache into host memory beside a plain pread of the same byte ranges in the same run.

Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_kvcache.py [--gib 1]
"""

import argparse
import os
import tempfile
from pathlib import Path

import numpy as np

from bench_timing import best_seconds
from zelkio import cpp

LAYERS, ROLES = 32, 2


def entries(chunks, entry_bytes, checksum_type):
    data = bytes(entry_bytes)
    for layer in range(LAYERS):
        for role in range(ROLES):
            for chunk in range(chunks):
                yield dict(
                    name=f"l{layer}.{'kv'[role]}.{chunk}",
                    logical_dtype="BF16",
                    data=data,
                    shape=[entry_bytes // 2],
                    layer_id=layer,
                    kv_role=role,
                    token_start=chunk * 16,
                    token_count=16,
                    checksum_type=checksum_type,
                )


def directory_figures(folder):
    path = str(Path(folder) / "many.zkv")
    chunks = 157  # 32 layers x 2 roles x 157 chunks = 10 048 entries
    count = LAYERS * ROLES * chunks
    write_s = best_seconds(lambda: cpp.write_kv_file(path, entries(chunks, 256, 2), {"model": "bench"}, 32), runs=1)
    fd = os.open(path, os.O_RDONLY)
    size = os.fstat(fd).st_size
    parse_s = best_seconds(lambda: cpp.parse_kv_fd(fd, path, size))
    os.close(fd)
    print(f"{count} entries of 256 bytes (SHA-256 computed by the writer), file {size / 1e6:.1f} MB")
    print(f"  write_kv_file  {write_s * 1e3:8.1f} ms   {count / write_s:10.0f} entries/s")
    print(f"  parse_kv_fd    {parse_s * 1e3:8.1f} ms   {count / parse_s:10.0f} entries/s")


def decode_figures(folder, gib):
    path = str(Path(folder) / "big.zkv")
    entry_bytes = 1 << 20
    chunks = (gib << 30) // (entry_bytes * LAYERS * ROLES)
    cpp.write_kv_file(path, entries(chunks, entry_bytes, 0), {}, 32)
    fd = os.open(path, os.O_RDONLY)
    parsed = cpp.parse_kv_fd(fd, path, os.fstat(fd).st_size)
    base = parsed["payload_offset"]
    items = parsed["entries"]
    total = sum(e["logical_nbytes"] for e in items)
    destination = np.ones(total, dtype=np.uint8)
    view = memoryview(destination)
    address = destination.ctypes.data

    def pread_all():
        at = 0
        for e in items:
            n = e["stored_nbytes"]
            if os.preadv(fd, [view[at : at + n]], base + e["payload_offset"]) != n:
                raise OSError("short read")
            at += n

    def decode_all():
        at = 0
        for e in items:
            cpp.decode_kv_entry_fd(
                fd,
                path,
                e["name"],
                base + e["payload_offset"],
                e["stored_nbytes"],
                e["logical_nbytes"],
                e["flags"],
                e["codec"],
                e["shuffle_elem_size"],
                e["checksum_type"],
                e["checksum"],
                address + at,
                False,
            )
            at += e["logical_nbytes"]

    pread_s = best_seconds(pread_all)
    decode_s = best_seconds(decode_all)
    os.close(fd)
    pread, decode = total / pread_s / 1e9, total / decode_s / 1e9
    print(
        f"\ndecode all {len(items)} entries of {entry_bytes >> 20} MiB ({total / 2**30:.2f} GiB, uncompressed, "
        "no checksum) into host memory, best of 3"
    )
    print(f"  pread of the same ranges      {pread:6.2f} GB/s")
    print(
        f"  decode_kv_entry_fd            {decode:6.2f} GB/s   ratio to pread {decode / pread:5.2f}"
        f"   (pread time x {decode_s / pread_s:.2f})"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gib", type=int, default=1, help="size of the decode cache in GiB (default 1)")
    gib = parser.parse_args().gib
    with tempfile.TemporaryDirectory() as folder:
        directory_figures(folder)
        decode_figures(folder, gib)


if __name__ == "__main__":
    main()
