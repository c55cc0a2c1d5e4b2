import ctypes

import pytest

from zelkio import cpp


@pytest.fixture(scope="session")
def pattern():
    """pattern(size, seed=0) -> bytes; 251 is prime, so nearby slices never look alike."""

    def make(size, seed=0):
        return bytes((seed + i) % 251 for i in range(size))

    return make


@pytest.fixture
def host_block():
    """host_block(data) -> address of a cpu_malloc block holding `data`; freed afterwards."""
    blocks = []

    def make(data):
        address = cpp.cpu_malloc(len(data))
        ctypes.memmove(address, data, len(data))
        blocks.append(address)
        return address

    yield make
    for address in blocks:
        cpp.cpu_free(address)
