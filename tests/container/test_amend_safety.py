"""Amendments under concurrency and crashes: two writers at once, readers during an append, and
appends cut short anywhere."""

import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

from zelkio import _native, cpp, zelk
from zelkio._format import without_integrity_keys
from zelkio.errors import FormatError, TornAmendmentWarning
from zelkio.file import ZelkFile

PACKAGE_ROOT = os.path.dirname(os.path.dirname(zelk.__file__))
# Enough tensors that a parse takes a while, so unserialised appends would overlap.
TENSORS = {f"t{i}": np.full(2, i, np.float32) for i in range(3000)}

WRITERS = {
    "zelk": "from zelkio import zelk\nfor i in range({count}):\n    zelk.amend({path!r}, {{f'{{WRITER}}.{{i}}': i}})\n",
    "command line": "import subprocess, sys\n"
    "for i in range({count}):\n"
    "    subprocess.run([sys.executable, '-m', 'zelkio', 'amend', {path!r}, f'{{WRITER}}.{{i}}={{i}}'],"
    " check=True)\n",
}


def child(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *args], env={**os.environ, "PYTHONPATH": PACKAGE_ROOT})


def saved(tmp_path, metadata=None, tensors=TENSORS):
    path = tmp_path / "model.zelk"
    zelk.save(path, tensors, metadata or {"base": 1}, compress=False, checksum=None)
    return str(path)


@pytest.mark.parametrize("writer, count", [("zelk", 100), ("command line", 8)])
def test_two_writers_amending_at_once_keep_every_amendment(tmp_path, writer, count):
    path = saved(tmp_path)
    code = "import sys\nWRITER = sys.argv[1]\n" + WRITERS[writer].format(count=count, path=path)
    writers = [child(code, name) for name in "ab"]
    assert [process.wait(timeout=600) for process in writers] == [0, 0]

    metadata, _ = zelk.load(path)
    assert metadata == {"base": 1} | {key: metadata[key] for key in metadata if key != "base"}
    assert metadata.keys() - {"base"} == {f"{name}.{i}" for name in "ab" for i in range(count)}
    assert (
        cpp.parse_metadata_fd(os.open(path, os.O_RDONLY), path, os.path.getsize(path))["footer_overlay"]["generation"]
        == 1 + 2 * count  # generation 1 records the header digest
    )


def metadata_of(path):
    with ZelkFile(path, warn=False) as file:
        return without_integrity_keys(file.metadata)


def test_a_reader_during_appends_always_sees_the_amendment(tmp_path):
    path = saved(tmp_path)
    zelk.amend(path, {"seen": 1})
    code = f"from zelkio import zelk\nfor i in range(60):\n    zelk.amend({path!r}, {{'writer': i}})\n"
    writer = child(code)
    seen = []
    while writer.poll() is None:
        seen.append(metadata_of(path).get("seen"))
    assert writer.wait() == 0
    assert seen and set(seen) == {1}


def amended_twice(tmp_path):
    """A file with two complete amendments and the bytes of a third; returns (path, sizes): the
    size after the second amendment and after the third."""
    path = saved(
        tmp_path,
        {"base": 1, "note": "x" * 100 + "ZLTF" * 40},  # magics inside the base metadata too
        {"w": np.arange(8, dtype=np.int32)},
    )
    zelk.amend(path, {"first": 1})
    zelk.amend(path, {"second": 2, "text": "ZLTF" * 30})  # and inside an amendment
    complete = os.path.getsize(path)
    zelk.amend(path, {"third": 3, "text": "ZLTF" * 30})
    return path, complete, os.path.getsize(path)


def test_an_append_cut_short_anywhere_loses_no_earlier_amendment(tmp_path):
    path, complete, full = amended_twice(tmp_path)
    with open(path, "rb") as file:
        whole = file.read()
    expected = {"base": 1, "note": "x" * 100 + "ZLTF" * 40, "first": 1, "second": 2, "text": "ZLTF" * 30}
    for cut in range(complete + 1, full):
        with open(path, "wb") as file:
            file.write(whole[:cut])
        # Readable at every cut, also where the torn bytes 68 before the end hold a trailer's magic.
        assert metadata_of(path) == expected, cut
        size, kept, tail = _native.repair(path)
        assert (size, kept, tail["state"], tail["generation"]) == (cut, complete, "torn", 3), cut
        assert metadata_of(path) == expected, cut
    # The next amend carries over the amendments before the torn one.
    with open(path, "wb") as file:
        file.write(whole[: full - 1])
    assert zelk.amend(path, {"fourth": 4}) == 4  # after the header digest's and two more
    assert zelk.load(path)[0] == {**expected, "fourth": 4}


def test_a_torn_first_amendment_is_cut_back_to_the_data_section(tmp_path):
    path = saved(tmp_path, tensors={"w": np.arange(8, dtype=np.int32)})
    base = os.path.getsize(path)
    zelk.amend(path, {"first": 1})
    with open(path, "r+b") as file:
        file.truncate(base + 68)  # the block's magic sits 68 bytes before the end
        with pytest.raises(FormatError, match="ZELK footer overlay"):
            zelk.parse(file.fileno(), path)  # a plain parse takes it for a trailer
    assert metadata_of(path) == {"base": 1}
    assert _native.repair(path)[:2] == (base + 68, base)
    assert zelk.load(path)[0] == {"base": 1}


def test_amends_killed_at_random_points_leave_every_earlier_amendment(tmp_path):
    path = saved(tmp_path)
    # Values full of the trailer's magic: what they hold must not decide which amendment is found.
    code = (
        "from zelkio import zelk\n"
        f"i = len(zelk.load({path!r})[0]) - 1\n"
        f"zelk.amend({path!r}, {{f'k{{i}}': 'ZLTF' * 4000}})\n"
        "print('amending', flush=True)\n"
        f"while True:\n    i += 1\n    zelk.amend({path!r}, {{f'k{{i}}': 'ZLTF' * 4000}})\n"
    )
    rng = np.random.default_rng(5)
    for _ in range(6):
        writer = subprocess.Popen(
            [sys.executable, "-c", code], env={**os.environ, "PYTHONPATH": PACKAGE_ROOT}, stdout=subprocess.PIPE
        )
        # Killed while it amends, however slowly the machine started it.
        assert writer.stdout.readline() == b"amending\n"
        time.sleep(float(rng.uniform(0.0, 0.3)))
        writer.send_signal(signal.SIGKILL)
        writer.stdout.close()
        writer.wait()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", TornAmendmentWarning)  # killed mid-append or not
            keys = list(zelk.load(path)[0])
        assert keys == ["base", *(f"k{i}" for i in range(len(keys) - 1))]
        _native.repair(path)
        assert list(zelk.load(path)[0]) == keys
    assert len(keys) > 1
