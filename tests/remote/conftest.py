"""Servers for the remote-load tests, one per session each, on free 127.0.0.1 ports, stopped after:
our fault-injecting range server, nginx, and a real S3 store (SeaweedFS)."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest
from range_server import RangeServer

from s3_store import running_store, server_environment


@pytest.fixture(scope="session")
def range_server():
    with RangeServer() as server:
        yield server


@pytest.fixture
def faults(range_server):
    """The range server with an empty fault list and log for this test."""
    range_server.reset()
    yield range_server
    range_server.reset()
    range_server.bearer_token = None


@pytest.fixture(scope="session")
def s3_store(tmp_path_factory):
    with running_store(tmp_path_factory.mktemp("seaweedfs")) as store:
        yield store


class Nginx:
    """A running nginx serving the files of `root` on 127.0.0.1."""

    def __init__(self, root: Path, port: int) -> None:
        self.root = root
        self.port = port

    def put(self, name: str, data: bytes) -> str:
        (self.root / name).parent.mkdir(parents=True, exist_ok=True)
        (self.root / name).write_bytes(data)
        return f"http://127.0.0.1:{self.port}/{name}"


@pytest.fixture(scope="session")
def nginx(tmp_path_factory):
    """Debian's nginx with a config of this test run: one server on a free loopback port."""
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    if not Path(binary).exists():
        pytest.fail("nginx is missing: `make setup` installs Debian's nginx")
    base = tmp_path_factory.mktemp("nginx")
    (base / "www").mkdir()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    temp = " ".join(f"{kind}_temp_path {base}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    # Workers of a master started as root run as another user unless told; the test's files are root's.
    user = "user root;" if os.geteuid() == 0 else ""
    (base / "nginx.conf").write_text(
        f"{user} worker_processes 1; daemon off; pid {base}/nginx.pid; error_log {base}/error.log;\n"
        "events { worker_connections 256; }\n"
        f"http {{ access_log off; {temp} server {{ listen 127.0.0.1:{port}; root {base}/www; }} }}\n"
    )
    process = subprocess.Popen(
        [binary, "-e", str(base / "error.log"), "-p", str(base), "-c", str(base / "nginx.conf")],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.STDOUT,
        env=server_environment(),
    )
    try:
        deadline = time.monotonic() + 30
        while True:
            if process.poll() is not None:
                pytest.fail(f"nginx exited with {process.returncode}: {(base / 'error.log').read_text()[-2000:]}")
            with socket.socket() as client:
                if client.connect_ex(("127.0.0.1", port)) == 0:
                    break
            if time.monotonic() > deadline:
                pytest.fail("nginx did not listen within 30 s")
            time.sleep(0.05)
        yield Nginx(base / "www", port)
    finally:
        process.terminate()
        process.wait(timeout=20)
