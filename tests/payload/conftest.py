import os
import subprocess
from pathlib import Path

import pytest

PROBE = Path(__file__).resolve().parents[2] / "build" / "native" / "payload_probe"


@pytest.fixture(scope="session")
def payload_probe():
    """Runs tab-separated requests through the native payload probe; returns its answer lines."""

    def ask(*requests):
        lines = "".join("\t".join(str(field) for field in request) + "\n" for request in requests)
        done = subprocess.run([PROBE], input=lines, capture_output=True, text=True, timeout=60, check=True)
        return done.stdout.splitlines()

    return ask


@pytest.fixture
def payload_file(tmp_path):
    """Writes `data` to a file and yields (fd, path); the fd is closed afterwards."""
    opened = []

    def make(data, name="payload.bin"):
        path = tmp_path / name
        path.write_bytes(data)
        fd = os.open(path, os.O_RDONLY)
        opened.append(fd)
        return fd, str(path)

    yield make
    for fd in opened:
        os.close(fd)
