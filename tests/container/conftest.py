import ctypes
import os

import pytest
from zelk_builder import PATH, as_tuple

from zelkio import _native, cpp


@pytest.fixture(params=["fd", "buffer", "native-fd"])
def parse(request, tmp_path):
    """Parses container bytes through a descriptor or from memory, as the test is parametrized:
    cpp's parsers, or the readers' native one, whose table of tensor records is read out as the
    tuples cpp gives. For a descriptor the file position must be the same afterwards."""

    def run(data, size=None, path=PATH):
        size = len(data) if size is None else size
        if request.param == "buffer":
            buffer = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
            return cpp.parse_metadata_buffer(ctypes.addressof(buffer), size, path)
        file = tmp_path / "container.zelk"
        file.write_bytes(data)
        fd = os.open(file, os.O_RDONLY)
        os.lseek(fd, 3, os.SEEK_SET)
        try:
            if request.param == "fd":
                return cpp.parse_metadata_fd(fd, path, size)
            info = _native.parse_zelk_fd(fd, path, size)
            return {**info, "tensor_records": [as_tuple(record) for record in info["tensor_records"]]}
        finally:
            assert os.lseek(fd, 0, os.SEEK_CUR) == 3
            os.close(fd)

    run.source = request.param
    return run
