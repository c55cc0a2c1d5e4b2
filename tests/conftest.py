import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

from zelkio import cpp

pytest_plugins = ["payload_fixtures"]

FAKES_DIR = Path(__file__).parent / "fakes"
PACKAGE_PARENT = Path(cpp.__file__).parent.parent


@pytest.fixture
def debug_log():
    """Turns the debug-log switch on for one test."""
    cpp.set_debug_log(True)
    yield
    cpp.set_debug_log(False)


@pytest.fixture
def data_file(tmp_path):
    """data_file(data, name="data.bin") -> (fd, path) of a new file holding `data`, opened
    read-only; the descriptors are closed after the test."""
    opened = []

    def make(data, name="data.bin"):
        path = tmp_path / name
        path.write_bytes(data)
        fd = os.open(path, os.O_RDONLY)
        opened.append(fd)
        return fd, str(path)

    yield make
    for fd in opened:
        os.close(fd)


@dataclass(frozen=True)
class FakeGpuLibs:
    cuda: Path  # exports the CUDA entry names, one device
    hip: Path  # exports the HIP entry names, one device (its file name contains "hip")
    no_memcpy_async: Path  # CUDA names without cudaMemcpyAsync
    no_streams: Path  # CUDA names without the stream and event entries
    zero_devices: Path  # CUDA names, reports no device


FAKE_VARIANTS = {
    "cuda": ("libfakecudart.so", []),
    "hip": ("libfakehip.so", ["-DFAKE_HIP"]),
    "no_memcpy_async": ("libfakecudart_noasync.so", ["-DFAKE_NO_MEMCPY_ASYNC"]),
    "no_streams": ("libfakecudart_nostreams.so", ["-DFAKE_NO_STREAMS"]),
    "zero_devices": ("libfakecudart_nodev.so", ["-DFAKE_ZERO_DEVICES"]),
}


@pytest.fixture(scope="session")
def fake_gpu_libs(tmp_path_factory):
    """Fake GPU runtime libraries, built once per session with the system `cc`.

    Returns a FakeGpuLibs of five paths (cuda, hip, no_memcpy_async, no_streams, zero_devices).
    Their "device memory" is host memory: cudaMalloc/cudaHostAlloc allocate host blocks and the
    copies are plain memory copies, so a test can read a "device" destination with
    cpp.read_buffer. A copy on a created stream runs on that stream's thread after
    cudaMemcpyAsync has returned; copies on the default stream run at once.

    Loading one (`cpp.load_library_functions(str(path))`) changes process-wide state for good,
    so do that in a fresh interpreter through the `run_python` fixture. Inside that code,
    `from fake_gpu import FakeGpu; fake = FakeGpu(path)` opens the same loaded library through
    ctypes:
        fake.calls("cudaMemcpy")              calls so far
        fake.fail("cudaMalloc", 2)            the entry returns 2 without doing anything (0 undoes)
        fake.fail("cudaMemcpy", 9, after=1)   ... from the second call on
        fake.delay("cudaSetDevice", 0.5)      every call sleeps first
        fake.set_driver_version(11030)        what cudaDriverGetVersion reports (default 12000)
        fake.set_attribute_value(0)           what cudaDeviceGetAttribute reports (default 1)
        fake.last_device(), fake.last_memcpy_kind(), fake.last_attribute(), fake.reset()
        fake.live_streams(), fake.live_events()   created and not yet destroyed
    The HIP fake uses the hip* names for the same knobs ("hipMemcpy", ...).
    """
    out = tmp_path_factory.mktemp("fake_gpu")
    paths = {}
    for field, (name, flags) in FAKE_VARIANTS.items():
        target = out / name
        subprocess.run(
            ["cc", "-shared", "-fPIC", "-O1", "-Wall", *flags, "-o", str(target), str(FAKES_DIR / "fake_gpu.c")],
            check=True,
        )
        paths[field] = target
    return FakeGpuLibs(**paths)


def _run_python(code, env=None, timeout=60, cwd=None):
    """Runs `code` (dedented) in a fresh interpreter with zelkio and fake_gpu importable and no
    inherited ZELKIO_* variables; `env` adds variables, `cwd` sets the working directory.
    Returns the CompletedProcess (text)."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ZELKIO_")}
    full_env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_PARENT), str(FAKES_DIR)])
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )


@pytest.fixture(scope="session")
def run_python():
    """run_python(code, env=None, timeout=60, cwd=None) -> CompletedProcess: `code` in a fresh interpreter
    (for anything that loads a GPU runtime, whose state is process-wide and permanent)."""
    return _run_python


def pytest_collection_modifyitems(config, items):
    # make asan runs the suite against sanitizer builds, whose runtime inflates memory, needs
    # descriptors of its own and does not carry torch's process groups.
    if os.environ.get("ZELKIO_SANITIZED"):
        skip = pytest.mark.skip(reason="measures what the sanitizer runtime changes")
        for item in items:
            if "unsanitized" in item.keywords:
                item.add_marker(skip)
