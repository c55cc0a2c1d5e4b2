"""The private module raises the package's exceptions by the kind of failure; cpp keeps RuntimeError."""

import errno
import os

import numpy as np
import pytest

from zelkio import _native, cpp, zelk
from zelkio.errors import ChecksumError, FormatError


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "model.zelk"
    zelk.save(path, {"w": np.arange(4, dtype=np.float32)}, {"arch": "tiny"})
    return path


def amended_with_damaged_overlay(path):
    zelk.amend(path, {"note": "first"})
    data = bytearray(path.read_bytes())
    data[-68 - 5] ^= 0xFF  # a byte of the overlay block, which its trailer's SHA-256 covers
    path.write_bytes(bytes(data))


def not_a_container(path):
    path.write_bytes(b"NOPE" + bytes(60))


def closed_descriptor(path):
    fd = os.open(path, os.O_RDONLY)
    os.close(fd)
    return fd


def amend_natively(path, metadata=None):
    _native.amend(str(path), metadata or {"note": "x"}, [], False, [])


def parse_natively(path, fd=None):
    own = fd is None
    fd = os.open(path, os.O_RDONLY) if own else fd
    try:
        _native.parse_zelk_fd(fd, str(path), os.path.getsize(path))
    finally:
        if own:
            os.close(fd)


@pytest.mark.parametrize(
    "damage, call, error, message",
    [
        (not_a_container, amend_natively, FormatError, "invalid ZELK magic"),
        (amended_with_damaged_overlay, parse_natively, ChecksumError, "ZELK footer overlay checksum mismatch"),
        (None, lambda p: amend_natively(p, {"zelk.chunk_directory.count": 3}), ValueError, "structural key"),
        (None, lambda p: parse_natively(p, fd=closed_descriptor(p)), OSError, "failed to read ZELK metadata"),
    ],
    ids=["format", "checksum", "usage", "io"],
)
def test_native_raises_by_kind(saved, damage, call, error, message):
    if damage is not None:
        damage(saved)
    with pytest.raises(error) as raised:
        call(saved)
    assert message in str(raised.value)
    if error is OSError:
        assert raised.value.errno == errno.EBADF
    if error is FormatError:
        assert not isinstance(raised.value, ChecksumError)


@pytest.mark.parametrize(
    "damage, message",
    [(not_a_container, "invalid ZELK magic"), (amended_with_damaged_overlay, "ZELK footer overlay checksum mismatch")],
    ids=["format", "checksum"],
)
def test_cpp_keeps_plain_runtime_error(saved, damage, message):
    damage(saved)
    fd = os.open(saved, os.O_RDONLY)
    try:
        with pytest.raises(RuntimeError) as raised:
            cpp.parse_metadata_fd(fd, str(saved), os.fstat(fd).st_size)
    finally:
        os.close(fd)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == f"{saved}: {message}"
