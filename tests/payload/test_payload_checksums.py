import hashlib
import os
import random
import zlib

import pytest

from zelkio import cpp

HEADER = b"H" * 10


def test_crc32_check_value_is_unsigned(payload_file):
    fd, path = payload_file(HEADER + b"123456789")
    assert cpp.payload_crc32_fd(fd, path, 10, 19) == 0xCBF43926 == 3421780262


@pytest.mark.parametrize("size", [1, 3, 15, 16, 17, 63, 64, 65, 255, 4096 + 7, 100_003])
def test_checksums_match_reference_over_payload_region(payload_file, size):
    data = random.Random(size).randbytes(size)
    fd, path = payload_file(HEADER + data + b"trailing bytes outside the range")
    end = len(HEADER) + size
    assert cpp.payload_crc32_fd(fd, path, len(HEADER), end) == zlib.crc32(data)
    assert cpp.payload_sha256_fd(fd, path, len(HEADER), end) == hashlib.sha256(data).digest()


def test_range_spanning_two_blocks_equals_one_pass(payload_file):
    data = random.Random(1).randbytes(16 * 1024 * 1024 + 1)
    fd, path = payload_file(HEADER + data)
    end = len(HEADER) + len(data)
    assert cpp.payload_crc32_fd(fd, path, len(HEADER), end) == zlib.crc32(data)
    assert cpp.payload_sha256_fd(fd, path, len(HEADER), end) == hashlib.sha256(data).digest()


def test_empty_range_reads_nothing(payload_file):
    fd, path = payload_file(b"")
    # header_length == file_size beyond the end of an empty file: nothing is read
    assert cpp.payload_crc32_fd(fd, path, 50, 50) == 0
    assert cpp.payload_sha256_fd(fd, path, 50, 50) == hashlib.sha256(b"").digest()


@pytest.mark.parametrize("operation", [cpp.payload_crc32_fd, cpp.payload_sha256_fd])
def test_reversed_range_fails(payload_file, operation):
    fd, path = payload_file(HEADER)
    with pytest.raises(RuntimeError) as error:
        operation(fd, path, 10, 9)
    assert str(error.value) == f"{path}: header length exceeds file size"


@pytest.mark.parametrize("operation", [cpp.payload_crc32_fd, cpp.payload_sha256_fd])
@pytest.mark.parametrize("header_length, file_size", [(10, 20), (0, 2**64 - 1), (2**64 - 2, 2**64 - 1)])
def test_range_past_end_of_file_fails_to_read(payload_file, operation, header_length, file_size):
    fd, path = payload_file(HEADER + b"short")
    with pytest.raises(RuntimeError) as error:
        operation(fd, path, header_length, file_size)
    assert str(error.value) == f"{path}: failed to read ZELK tensor payload"


@pytest.mark.parametrize("operation", [cpp.payload_crc32_fd, cpp.payload_sha256_fd])
def test_bad_descriptor_fails_to_read(operation):
    with pytest.raises(RuntimeError, match="^nowhere: failed to read ZELK tensor payload$"):
        operation(-1, "nowhere", 0, 1)


def test_descriptor_position_is_unchanged(payload_file):
    fd, path = payload_file(HEADER + b"payload")
    os.lseek(fd, 3, os.SEEK_SET)
    cpp.payload_crc32_fd(fd, path, 0, 17)
    cpp.payload_sha256_fd(fd, path, 0, 17)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 3


@pytest.mark.parametrize("operation", [cpp.payload_crc32_fd, cpp.payload_sha256_fd])
def test_arguments_are_fixed_width(operation):
    with pytest.raises(TypeError):
        operation(0, "p", -1, 0)
    with pytest.raises(TypeError):
        operation(2**31, "p", 0, 0)
