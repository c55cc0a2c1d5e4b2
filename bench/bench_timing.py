"""Timing helpers the benchmarks share: the best of a few runs, and bytes per second."""

import time


def best_seconds(work, runs=3):
    """The shortest wall time of `runs` calls of `work`: the run least disturbed by the machine."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def gbps(nbytes, seconds):
    return nbytes / seconds / 1e9
