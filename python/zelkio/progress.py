"""Progress of long work in bytes: a tqdm bar on a terminal, or the caller's own callback.

`reporter(progress, total, description)` turns the `progress` argument of the functions that take
one (False, True or a callable) into a context manager yielding `advance(nbytes)`, which worker
threads may call at once:

- False: nothing is shown, and `silent` is yielded (work cut into steps only for the sake of
  progress can then run whole);
- True: a bar with bytes, rate and ETA on standard error, only when standard error is a terminal;
- a callable: called as `progress(done_bytes, total_bytes)` after each step.
"""

import contextlib
import sys
import threading
from collections.abc import Callable, Iterator

__all__ = ["Progress", "reporter", "silent"]

Progress = bool | Callable[[int, int], None]


def silent(nbytes: int) -> None:
    """The advance of a reporter that shows nothing."""


@contextlib.contextmanager
def reporter(progress: Progress, total: int, description: str) -> Iterator[Callable[[int], None]]:
    """The context manager the module's docstring describes, yielding `advance(nbytes)`."""
    if callable(progress):
        done = 0
        lock = threading.Lock()

        def advance(nbytes: int) -> None:
            nonlocal done
            with lock:
                done += nbytes
                progress(done, total)

        yield advance
        return
    if not progress or not sys.stderr.isatty():
        yield silent
        return
    from tqdm import tqdm  # only a terminal needs it

    with tqdm(
        total=total,
        desc=description,
        unit="B",
        unit_scale=True,
        unit_divisor=1024,
        file=sys.stderr,
        leave=False,
        dynamic_ncols=True,
    ) as bar:
        lock = threading.Lock()

        def advance(nbytes: int) -> None:
            with lock:
                bar.update(nbytes)

        yield advance
