"""Memory of loading and verifying large payloads: a zstd payload of a few KB that decodes to
512 MiB costs its logical size once, not twice; verifying a raw one costs a small window."""

import os
import subprocess
import sys

import numpy as np
import pytest

from zelkio import cpp, zelk

pytestmark = pytest.mark.unsanitized

PACKAGE_ROOT = os.path.dirname(os.path.dirname(cpp.__file__))
MIB = 1 << 20
LOGICAL = 512 * MIB

LOADERS = {
    "zelk.load": "from zelkio import zelk\nzelk.load(PATH)",
    "zelkio verify": "import sys\nfrom zelkio import cli\nassert cli.main(['verify', PATH]) == 0",
}


@pytest.fixture(scope="module")
def zeros_file(tmp_path_factory):
    """A ZELK file whose one tensor is 512 MiB of zeros stored as 512 zstd frames of 1 MiB each."""
    folder = tmp_path_factory.mktemp("zeros")
    zeros = folder / "zeros"
    zeros.write_bytes(bytes(MIB))
    whole = {
        "name": "z",
        "logical_dtype": "U8",
        "shape": [MIB],
        "payload_offset": 0,
        "logical_nbytes": MIB,
        "stored_nbytes": MIB,
        "src_filename": str(zeros),
        "src_offset": 0,
    }
    [one] = cpp.encode_file_tensors(str(folder / "frame"), [whole], 1, 3, 1.0)
    frames = folder / "frames"
    frames.write_bytes((folder / "frame").read_bytes()[: one["stored_nbytes"]] * (LOGICAL // MIB))
    tensor = {
        **one,
        "shape": [LOGICAL],
        "logical_nbytes": LOGICAL,
        "stored_nbytes": frames.stat().st_size,
        "src_filename": str(frames),
        "src_offset": 0,
    }
    path = folder / "zeros.zelk"
    cpp.write_file(str(path), [tensor], {}, 32)
    assert path.stat().st_size < 64 * 1024
    return str(path)


def peak_rss_of(code):
    """Runs `code` in a fresh interpreter and returns its peak resident bytes (VmHWM, not
    ru_maxrss: the latter keeps the forking test process's own peak across exec)."""
    code += "\nprint(next(line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM:')))"
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONPATH": PACKAGE_ROOT},
    )
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1]) * 1024


@pytest.mark.parametrize("loader", LOADERS)
def test_a_small_zstd_payload_of_512_mib_costs_its_logical_size_once(zeros_file, loader):
    code = f"PATH = {zeros_file!r}\n{LOADERS[loader]}\n"
    peak = peak_rss_of(code)
    assert peak < 1.2 * LOGICAL, f"peak RSS {peak / MIB:.0f} MiB for {LOGICAL / MIB:.0f} MiB of tensor"


def test_verify_reads_a_raw_payload_through_a_small_window(tmp_path):
    path = tmp_path / "raw.zelk"
    zelk.save(path, {"raw": np.zeros(LOGICAL // 2, np.uint8)}, compress=False, checksum="sha256")
    code = f"from zelkio import cli\nassert cli.main(['verify', '--quiet', {str(path)!r}]) == 0\n"
    peak = peak_rss_of(code)
    assert peak < LOGICAL // 8, f"peak RSS {peak / MIB:.0f} MiB verifying {LOGICAL // 2 / MIB:.0f} MiB raw"
