"""One rank of a loading test: joins the group, makes the job's calls in turn, saves what it got.

Run as `rank_worker.py JOB_JSON` under torchrun, or by `ranks.run_ranks` with RANK, WORLD_SIZE
and ZELKIO_TEST_STORE (a file for the group's rendezvous) in its environment. Each call of the
job names its file (`path`, or `paths` one per rank) and its `plan` (or `plans` one per rank;
none: load_replicated with the call's `strategy`, default "exchange", a dict or a name in PLANS:
load_sharded), and the `group` of global ranks that makes it (default: all). `rank<N>.pt` in the job's `out`
folder gets one result per call: the tensors or the RankFailure met, and this rank's read counters
over the call. A call's `timeout` goes to the load. The job's `die` ({"rank": r, "at": point})
makes rank r end by SIGKILL, or hang, at that point of its first load (see DEATHS), and its
`group_timeout` replaces COLLECTIVE_TIMEOUT.
"""

import json
import os
import signal
import sys
import time
from datetime import timedelta

import torch
import torch.distributed as dist

from zelkio import distributed

# A collective still waiting after this fails on its own (the test harness kills the group later).
COLLECTIVE_TIMEOUT = timedelta(seconds=60)
PLANS = {
    "rows_of_matrices": lambda name, shape: 0 if len(shape) == 2 else None,
}


def read_counters():
    """rchar (bytes passed to read calls, page cache included) and read_bytes (from storage)."""
    with open("/proc/self/io") as io:
        fields = dict(line.split(": ") for line in io.read().splitlines())
    return {"rchar": int(fields["rchar"]), "read_bytes": int(fields["read_bytes"])}


def make_call(call, rank):
    # Every rank takes part in making a group, also those left out of it.
    group = dist.new_group(call["group"]) if "group" in call else None
    if group is not None and rank not in call["group"]:
        try:
            distributed.load_replicated(call["path"], group)
        except ValueError as error:
            return {"left-out": str(error)}
        return {"left-out": "loaded"}
    path = call["paths"][rank] if "paths" in call else call["path"]
    plan = call["plans"][rank] if "plans" in call else call.get("plan")
    plan = PLANS[plan] if isinstance(plan, str) else plan
    before = read_counters()
    options = {"timeout": call["timeout"]} if "timeout" in call else {}
    try:
        if plan is None:
            strategy = call.get("strategy", "exchange")
            result = {"tensors": distributed.load_replicated(path, group, strategy=strategy, **options)}
        else:
            result = {"tensors": distributed.load_sharded(path, plan, group, **options)}
    except distributed.RankFailure as failure:
        result = {
            "failure": {"rank": failure.rank, "kind": failure.kind, "message": failure.message, "text": str(failure)}
        }
    after = read_counters()
    result["read"] = {name: after[name] - before[name] for name in before}
    return result


def die(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGKILL)


def hang(*args, **kwargs):
    time.sleep(3600)


# Where a rank told to die ends: before it loads, in its first status exchange, while it decodes
# its share, when it broadcasts; or it hangs before it loads (alive, but never answering).
DEATHS = {
    "start": lambda: die(),
    "status-exchange": lambda: setattr(distributed._Members, "all_gather", die),
    "decode": lambda: setattr(distributed, "_decode", die),
    "broadcast": lambda: setattr(distributed.dist, "broadcast", die),
    "stuck": lambda: hang(),
}


def main():
    job = json.loads(sys.argv[1])
    rank, world_size = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
    store = os.environ.get("ZELKIO_TEST_STORE")
    dist.init_process_group(
        "gloo",
        init_method=f"file://{store}" if store else "env://",
        rank=rank,
        world_size=world_size,
        timeout=timedelta(seconds=job["group_timeout"]) if "group_timeout" in job else COLLECTIVE_TIMEOUT,
    )
    if job.get("die", {}).get("rank") == rank:
        DEATHS[job["die"]["at"]]()
    results = [make_call(call, rank) for call in job["calls"]]
    torch.save(results, os.path.join(job["out"], f"rank{rank}.pt"))
    if "die" in job:
        os._exit(0)  # a collective may still wait on the stuck rank; the group is not torn down
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
