"""Fresh host memory for the tensors a load makes: where it starts and how large pages are."""

from __future__ import annotations

import mmap

import numpy as np

HUGE_PAGE = 2 << 20
CACHE_LINE = 64


def huge_page_bytes(nbytes: int) -> np.ndarray:
    """New uint8 host memory of `nbytes` for a tensor of a huge page or more: a private mapping of
    its own, advised to huge pages and starting on a huge-page boundary, so the kernel may back it
    with huge pages (far fewer faults to fill it); it is unmapped once nothing refers to it."""
    # One huge page more, so that the bytes can start on a huge-page boundary.
    mapping = mmap.mmap(-1, nbytes + HUGE_PAGE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_HUGEPAGE"):
        mapping.madvise(mmap.MADV_HUGEPAGE)
    memory = np.frombuffer(mapping, np.uint8)
    start = -memory.ctypes.data % HUGE_PAGE
    # A last huge page the bytes only partly fill would be resident whole: it gets small pages.
    tail = start + nbytes // HUGE_PAGE * HUGE_PAGE
    if nbytes % HUGE_PAGE and hasattr(mmap, "MADV_NOHUGEPAGE"):
        mapping.madvise(mmap.MADV_NOHUGEPAGE, tail, len(mapping) - tail)
    return memory[start : start + nbytes]
