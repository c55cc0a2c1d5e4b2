"""Runs a group of rank_worker processes on this machine, bounded in time."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
import torch

WORKER = Path(__file__).with_name("rank_worker.py")
PACKAGE_PARENT = Path(__file__).resolve().parents[2] / "python"
# Long enough for a group's start on a loaded two-core machine; a hang ends the test here.
GROUP_TIMEOUT = 180


def worker_env(extra=()):
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(filter(None, [str(PACKAGE_PARENT), os.environ.get("PYTHONPATH")])),
        GLOO_SOCKET_IFNAME="lo",
        OMP_NUM_THREADS="1",
    )
    env.update(extra)
    return env


def run_ranks(tmp_path, world_size, job, torchrun=False):
    """Runs `job` (see rank_worker) on `world_size` ranks: started one by one with a file
    rendezvous in `tmp_path`, or by `torchrun --standalone`. Returns each rank's saved result;
    fails the test when a rank exits with an error or the group outlives GROUP_TIMEOUT. A rank
    the job tells to die is not waited for, and gives None."""
    out = tmp_path / f"ranks-{world_size}-{time.monotonic_ns()}"
    out.mkdir()
    argument = json.dumps({**job, "out": str(out)})
    if torchrun:
        commands = [
            (
                [
                    sys.executable,
                    "-m",
                    "torch.distributed.run",
                    "--standalone",
                    f"--nproc-per-node={world_size}",
                    str(WORKER),
                    argument,
                ],
                {},
            )
        ]
    else:
        store = out / "store"
        commands = [
            (
                [sys.executable, str(WORKER), argument],
                {"RANK": str(rank), "WORLD_SIZE": str(world_size), "ZELKIO_TEST_STORE": str(store)},
            )
            for rank in range(world_size)
        ]
    processes = [
        subprocess.Popen(command, env=worker_env(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for command, extra in commands
    ]
    dying = job.get("die", {}).get("rank")
    deadline = time.monotonic() + GROUP_TIMEOUT
    outputs = []
    try:
        for rank, process in enumerate(processes):
            if rank == dying:
                outputs.append("")
                continue
            try:
                outputs.append(process.communicate(timeout=max(deadline - time.monotonic(), 0))[0])
            except subprocess.TimeoutExpired:
                pytest.fail(f"the group of {world_size} ranks did not finish within {GROUP_TIMEOUT} s")
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
    for rank, (process, output) in enumerate(zip(processes, outputs)):
        if process.returncode != 0 and rank != dying:
            pytest.fail(f"a rank exited with status {process.returncode}:\n{output}")
    return [None if rank == dying else torch.load(out / f"rank{rank}.pt") for rank in range(world_size)]
