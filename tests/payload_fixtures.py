"""Fixtures for tests that decode payloads: files, host destinations, zstd frames, shuffles."""

import ctypes

import pytest

from payload_support import COMPRESSED, NO_CHECKSUM, SHUFFLED, checksum_field
from zelkio import _native


@pytest.fixture
def payload_file(data_file):
    """data_file, named payload.bin unless told otherwise."""
    return lambda data, name="payload.bin": data_file(data, name)


@pytest.fixture(scope="session")
def zstd_frame():
    """Compresses bytes into one zstd frame with the module's own compressor."""
    return _native.zstd_compress


class HostDestination:
    """Host memory filled with a sentinel byte, addressed by integer like the caller's tensors."""

    SENTINEL = 0xEE

    def __init__(self, size):
        self.buffer = ctypes.create_string_buffer(max(size, 1))
        self.size = size
        self.address = ctypes.addressof(self.buffer)
        ctypes.memset(self.address, self.SENTINEL, size)

    @property
    def data(self):
        return ctypes.string_at(self.address, self.size)

    def untouched(self):
        return self.data == bytes([self.SENTINEL]) * self.size


@pytest.fixture
def host_destination():
    return HostDestination


@pytest.fixture(scope="session")
def byte_shuffle():
    """Shuffles bytes as a writer would: byte i of every element goes to plane i, planes back to back."""

    def shuffle(data, elem_size):
        return b"".join(data[i::elem_size] for i in range(elem_size))

    return shuffle


@pytest.fixture(scope="session")
def stored_form(zstd_frame, byte_shuffle):
    """Builds the stored bytes and checksum field of `logical` as a writer would."""

    def build(logical, flags=0, elem_size=0, checksum_type=NO_CHECKSUM):
        stored = byte_shuffle(logical, elem_size) if flags & SHUFFLED else logical
        if flags & COMPRESSED:
            stored = zstd_frame(stored)
        return stored, checksum_field(checksum_type, stored)

    return build
