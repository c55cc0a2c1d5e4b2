"""`zelkio bench`: the load throughput of a ZELK file beside a plain read of it."""

from __future__ import annotations

import argparse
import os
import time

from ._common import bounded_int, refuse_cache


def add(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "bench",
        help="load throughput of a ZELK file beside a plain read of it",
        description="Loads every tensor of a ZELK file into memory (decoding and checking it) and "
        "reads the same file's bytes plainly, each ROUNDS times, and prints the best of each "
        "and their ratio: what zelkio gets out of your storage. The first round also warms "
        "the page cache, so later rounds measure memory speed unless the file is larger than "
        "memory.",
    )
    command.add_argument("file", metavar="FILE")
    command.add_argument("--rounds", type=bounded_int("--rounds", 1, None), default=3, help="runs of each (default 3)")
    command.set_defaults(run=run, parser=command)


PLAIN_READ_BYTES = 64 * 2**20


def _plain_read(path: str) -> int:
    """Reads the whole file in large positional reads into one reused buffer; returns the byte count."""
    buffer = bytearray(PLAIN_READ_BYTES)
    view = memoryview(buffer)
    done = 0
    with open(path, "rb", buffering=0) as file:
        while count := file.readinto(view):
            done += count
    return done


def run(args: argparse.Namespace) -> None:
    from .. import reading

    refuse_cache(args.file, "bench")
    file_size = os.path.getsize(args.file)
    load_best = read_best = float("inf")
    tensor_bytes = 0
    for _ in range(args.rounds):
        start = time.perf_counter()
        _, tensors = reading.load(args.file)
        load_best = min(load_best, time.perf_counter() - start)
        tensor_bytes = sum((value[1] if isinstance(value, tuple) else value).nbytes for value in tensors.values())
        del tensors
        start = time.perf_counter()
        _plain_read(args.file)
        read_best = min(read_best, time.perf_counter() - start)
    load_rate = tensor_bytes / load_best / 1e6 if load_best > 0 else float("inf")
    read_rate = file_size / read_best / 1e6 if read_best > 0 else float("inf")
    print(f"{args.file}: {tensor_bytes:,} tensor bytes in a {file_size:,}-byte file, best of {args.rounds}")
    print(f"  zelkio load   {load_best:.3f} s, {load_rate:,.0f} MB/s of tensor bytes (decoded and checked)")
    print(f"  plain read    {read_best:.3f} s, {read_rate:,.0f} MB/s of file bytes")
    if read_rate and read_rate != float("inf"):
        print(f"  load / read   {load_rate / read_rate:.2f}")
