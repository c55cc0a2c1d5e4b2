import os

import pytest

from zelkio import cpp

PATH = "c.zkv"


@pytest.fixture
def parse_kv(tmp_path):
    """Parses container bytes through a descriptor (file size = len(data) unless given) and
    checks that the descriptor's position is unchanged."""

    def run(data, size=None, path=PATH):
        file = tmp_path / "cache.zkv"
        file.write_bytes(data)
        fd = os.open(file, os.O_RDONLY)
        os.lseek(fd, 3, os.SEEK_SET)
        try:
            return cpp.parse_kv_fd(fd, path, len(data) if size is None else size)
        finally:
            assert os.lseek(fd, 0, os.SEEK_CUR) == 3
            os.close(fd)

    return run
