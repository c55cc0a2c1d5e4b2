"""Writers on a full disk and writers killed midway: the file that stood there stays whole, and no
scratch file outlives the save that made it."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from zelkio import zelk

PACKAGE_ROOT = os.path.dirname(os.path.dirname(zelk.__file__))


def run_child(code):
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": PACKAGE_ROOT},
    )


FULL_DISK = {
    "save": "zelk.save(PATH, {'big': np.arange(1 << 16, dtype=np.int64)}, compress=False)",
    "amend": "zelk.amend(PATH, {'note': 'x' * 4096})",
}


@pytest.mark.parametrize("writer", FULL_DISK)
def test_a_writer_on_a_full_disk_leaves_the_old_file_whole(tmp_path, writer):
    path = tmp_path / "model.zelk"
    zelk.save(path, {"w": np.arange(100, dtype=np.int32)}, {"note": "old"})
    zelk.amend(path, {"kept": 1})
    before = path.read_bytes()
    limit = len(before) + 1000  # room for neither the new file nor the amendment
    done = run_child(
        "import resource, signal\nimport numpy as np\nfrom zelkio import zelk\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
        f"PATH = {str(path)!r}\n"
        f"try:\n    {FULL_DISK[writer]}\nexcept (OSError, RuntimeError) as error:\n    print(error)\n"
    )
    assert done.returncode == 0 and done.stdout.strip(), done.stderr  # the failure surfaced as an error
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["model.zelk"]


SAVING_FOREVER = (
    "import numpy as np\nfrom zelkio import _durable, zelk\n"
    "{setup}\n"
    "tensors = {{f't{{i}}': np.random.default_rng(i).random(1 << 18) for i in range(16)}}\n"
    "print('saving', flush=True)\n"
    "while True:\n    zelk.save({path!r}, tensors, workers=2)\n"
)
SCRATCH_KINDS = {
    "anonymous": "",
    "named": "_durable._open_anonymous = lambda directory: None",  # as on a file system without O_TMPFILE
}


@pytest.mark.parametrize("kind", SCRATCH_KINDS)
def test_saves_killed_midway_leave_no_scratch_behind(tmp_path, kind):
    path = tmp_path / "model.zelk"
    zelk.save(path, {"w": np.arange(10)})
    code = SAVING_FOREVER.format(setup=SCRATCH_KINDS[kind], path=str(path))
    rng = np.random.default_rng(1)
    for _ in range(3):
        saver = subprocess.Popen(
            [sys.executable, "-c", code], stdout=subprocess.PIPE, env={**os.environ, "PYTHONPATH": PACKAGE_ROOT}
        )
        assert saver.stdout.readline() == b"saving\n"
        time.sleep(float(rng.uniform(0.1, 1.0)))
        saver.send_signal(signal.SIGKILL)
        saver.wait()
        saver.stdout.close()
        zelk.load(path)  # the file at the path is always a whole one
    # Whatever the kills left is gone once the next save of the same file has run.
    zelk.save(path, {"w": np.arange(10)})
    assert os.listdir(tmp_path) == ["model.zelk"]
