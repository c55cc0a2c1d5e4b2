"""Timing helpers the benchmarks share: the best of a few runs, and bytes per second."""

import time


def best_seconds(work, runs=3, before=None):
    """The shortest wall time of `runs` calls of `work`: the run least disturbed by the machine.
    `before`, when given, is called untimed before each run (to remove what the last one wrote)."""
    best = float("inf")
    for _ in range(runs):
        if before is not None:
            before()
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def gbps(nbytes, seconds):
    return nbytes / seconds / 1e9
