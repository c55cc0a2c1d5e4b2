"""Loading one model into N processes: zelkio.distributed.load_replicated (its default strategy, and
the exchange forced) beside every rank calling zelkio.torch.load_file alone, measured in the same
run on this machine (gloo over loopback).

The model is the demo's transformer (bf16 weights, f32 norms), saved with zstd and CRC-32, and
page-cached. Each figure is the best of a few runs, timed from a barrier to the slowest rank's end.
Per rank it prints the bytes read (rchar of /proc/self/io: page-cache reads; the file is cached, so
storage reads would show nothing), and beside the loads two limits: one `pread` of the file, and a
bare exchange of the model's bytes (each rank broadcasting 1/N of them) over the same group.
Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_distributed.py
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from datetime import timedelta
from pathlib import Path

import numpy as np

from bench_payload import pread_into
from bench_timing import best_seconds
from zelkio import demo, zelk

# A group still running after this is stopped: the benchmark ends rather than hangs.
GROUP_TIMEOUT = 900


def read_chars():
    with open("/proc/self/io") as io:
        return int(dict(line.split(": ") for line in io.read().splitlines())["rchar"])


def rank_main(job):
    """One rank: times each way of loading, returns per way (best seconds, bytes read) to rank 0."""
    import torch
    import torch.distributed as dist

    import zelkio.torch
    from zelkio import distributed

    rank, size = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
    dist.init_process_group(
        "gloo", init_method=f"file://{job['store']}", rank=rank, world_size=size, timeout=timedelta(seconds=600)
    )
    path = job["path"]
    share = torch.empty(-(-job["logical_bytes"] // size), dtype=torch.uint8)

    def exchange():
        for source in range(size):
            dist.broadcast(share, source)

    ways = {
        "load_file on every rank": lambda: zelkio.torch.load_file(path),
        "load_replicated": lambda: distributed.load_replicated(path),
        "load_replicated exchange": lambda: distributed.load_replicated(path, strategy="exchange"),
        "exchange only": exchange,
    }
    results = {}
    for name, work in ways.items():
        best, read = float("inf"), 0
        for _ in range(job["runs"]):
            dist.barrier()
            before, start = read_chars(), time.perf_counter()
            work()
            read = read_chars() - before
            dist.barrier()
            best = min(best, time.perf_counter() - start)
        results[name] = (best, read)
    gathered = [None] * size
    dist.all_gather_object(gathered, results)
    if rank == 0:
        Path(job["out"]).write_text(json.dumps(gathered))
    dist.destroy_process_group()


def run_group(size, job):
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo", WORLD_SIZE=str(size))
    processes = [
        subprocess.Popen([sys.executable, __file__, "--rank-job", json.dumps(job)], env=dict(env, RANK=str(rank)))
        for rank in range(size)
    ]
    deadline = time.monotonic() + GROUP_TIMEOUT
    try:
        for process in processes:
            if process.wait(timeout=max(deadline - time.monotonic(), 0)) != 0:
                sys.exit(f"a rank exited with status {process.returncode}")
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
    return json.loads(Path(job["out"]).read_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--raw", action="store_true", help="the model stored raw (CRC-32), not zstd")
    parser.add_argument("--ranks", type=int, default=2)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rank-job", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rank_job:
        rank_main(json.loads(args.rank_job))
        return
    _, tensors = demo.make_model(args.layers, 1024, 2816, 32000)
    logical = sum(demo.nbytes(value) for value in tensors.values())
    with tempfile.TemporaryDirectory(dir=Path(__file__).resolve().parents[1] / "build") as tmp:
        path = Path(tmp) / "model.zelk"
        zelk.save(path, tensors, checksum="crc32", compress=not args.raw)
        del tensors
        stored = path.stat().st_size
        fd = os.open(path, os.O_RDONLY)
        try:
            pread = best_seconds(lambda: pread_into(fd, np.empty(stored, np.uint8)), args.runs)
        finally:
            os.close(fd)
        job = {"path": str(path), "store": str(Path(tmp) / "store"), "out": str(Path(tmp) / "out.json")}
        per_rank = run_group(args.ranks, {**job, "logical_bytes": logical, "runs": args.runs})
    print(
        f"{args.ranks} ranks on {os.cpu_count()} CPUs, gloo over loopback; model {logical / 1e6:.0f} MB "
        f"({stored / 1e6:.0f} MB stored, {'raw' if args.raw else 'zstd-3'} + CRC-32), page-cached, best of {args.runs}; "
        f"pread of the file {stored / pread / 1e9:.2f} GB/s"
    )
    for name in per_rank[0]:
        seconds = max(results[name][0] for results in per_rank)
        read = [results[name][1] for results in per_rank]
        print(
            f"{name:<24} {seconds:7.3f} s  {logical / seconds / 1e9:5.2f} GB/s per rank   "
            f"read per rank {' '.join(f'{value / 1e6:.1f}' for value in read)} MB "
            f"({max(read) / stored:.2f} of the file)"
        )
    alone, replicated = (max(results[name][0] for results in per_rank) for name in list(per_rank[0])[:2])
    read_alone, read_replicated = (max(results[name][1] for results in per_rank) for name in list(per_rank[0])[:2])
    exchanged = max(results["load_replicated exchange"][0] for results in per_rank)
    print(
        f"load_replicated / load_file on every rank: time {replicated / alone:.2f}, "
        f"bytes read per rank {read_replicated / read_alone:.2f}; strategy auto (local on a cached file) "
        f"against the exchange: {exchanged / replicated:.2f}x as fast; load average "
        + " ".join(f"{value:.2f}" for value in os.getloadavg())
    )


if __name__ == "__main__":
    main()
