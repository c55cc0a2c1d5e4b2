import ctypes
import os
import subprocess
import sys

import pytest

from zelkio import cpp

PATH = "m.zelk"


@pytest.fixture(params=["fd", "buffer"])
def parse(request, tmp_path):
    """Parses container bytes through a descriptor or from memory, as the test is parametrized.
    For the descriptor the file position must be the same afterwards."""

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
            return cpp.parse_metadata_fd(fd, path, size)
        finally:
            assert os.lseek(fd, 0, os.SEEK_CUR) == 3
            os.close(fd)

    run.source = request.param
    return run


def run_with_file_size_limit(limit, statement):
    """Runs `statement` (Python, with cpp imported) in a child whose files may not grow beyond
    `limit` bytes; returns what it prints: the RuntimeError's message, or nothing."""
    code = ("import resource\n"
            "from zelkio import cpp\n"
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
            "try:\n"
            f"    {statement}\n"
            "except RuntimeError as error:\n"
            "    print(error)\n")
    package_root = os.path.dirname(os.path.dirname(cpp.__file__))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": package_root})
    assert done.returncode == 0, done.stderr
    return done.stdout


def parse_file(path):
    """Parses a whole container file through a descriptor."""
    fd = os.open(path, os.O_RDONLY)
    try:
        return cpp.parse_metadata_fd(fd, str(path), os.fstat(fd).st_size)
    finally:
        os.close(fd)
