"""The command line on hostile and damaged files, run as a user runs it: one line and exit 1 for
every failure, nothing a terminal could act on, bounded output, and torn amendments said and
repaired."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from zelkio import zelk

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))

from zelk_builder import ARRAY, BOOL, UINT8, container, long_str, tensor, text_pair, u32, u64

PACKAGE_ROOT = os.path.dirname(os.path.dirname(zelk.__file__))
TERMINAL_CONTROLS = ("\x1b", "\x9b", "\x07", "\u202e")


def zelkio(*argv):
    done = subprocess.run(
        [sys.executable, "-m", "zelkio", *map(str, argv)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": PACKAGE_ROOT},
    )
    assert "Traceback" not in done.stderr and done.stderr.count("\n") <= 1, done.stderr
    return done


def deep_array(depth):
    return long_str("deep") + u32(ARRAY) + (u32(ARRAY) + u64(1)) * (depth - 1) + u32(UINT8) + u64(1) + b"\x07"


HOSTILE = {
    # name: (file bytes, command, exit status, text the output holds)
    "escapes in names and values": (
        container(
            [tensor("w\x1b[2J\u202e", [2], "U8")],
            [text_pair("title\x1b]0;x\x07", "v\x9b31m")],
            data=b"ab",
        ),
        ["info"],
        0,
        "w\\x1b[2J\\u202e",
    ),
    "escapes in JSON": (
        container([tensor("w\x9b", [2], "U8")], [text_pair("k\x7f", "v\x1b")], data=b"ab"),
        ["info", "--json"],
        0,
        '"w\\u009b"',
    ),
    "escapes in errors": (
        container([tensor("w\x1b[2J", [2], "U8"), tensor("w\x1b[2J", [2], "U8", 2)], data=b"abcd"),
        ["info"],
        1,
        "w\\x1b[2J",
    ),
    "metadata nested 200 000 deep": (container([], [deep_array(200_000)]), ["info"], 0, "nested deeper"),
    "metadata nested 200 000 deep, JSON": (
        container([], [deep_array(200_000)]),
        ["info", "--json"],
        0,
        "nested deeper",
    ),
    "a bool array of 5 million": (
        container([], [long_str("mask") + u32(ARRAY) + u32(BOOL) + u64(5_000_000) + b"\x01" * 5_000_000]),
        ["info", "--json"],
        0,
        "4,999,000 more items",
    ),
    "a reserved key of the wrong type": (
        container([], [text_pair("general.alignment", "64")]),
        ["verify"],
        1,
        "hostile.zelk: metadata value of general.alignment has the wrong type (not an unsigned integer)",
    ),
    "an empty tensor beyond any file": (
        container([tensor("e", [0], "U8", payload_offset=2**64 - 1)]),
        ["verify"],
        1,
        "tensor e payload offset 18,446,744,073,709,551,615 lies beyond the data section",
    ),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_files(tmp_path, case):
    data, command, status, expected = HOSTILE[case]
    path = tmp_path / "hostile.zelk"
    path.write_bytes(data)
    done = zelkio(*command, path)
    output = done.stdout + done.stderr
    assert done.returncode == status and expected in output, output[:2000]
    assert not any(control in output for control in TERMINAL_CONTROLS)
    assert len(output) < 200_000


@pytest.fixture
def torn(tmp_path):
    """A model with two amendments (after the header digest's) and the first bytes of a third; returns
    (path, complete size)."""
    path = tmp_path / "model.zelk"
    zelk.save(path, {"w": np.arange(4, dtype=np.int32)}, {"base": 1})
    zelk.amend(path, {"first": 1})
    zelk.amend(path, {"second": 2})
    complete = path.stat().st_size
    zelk.amend(path, {"third": 3})
    return path, complete


# At 68 the torn block's magic sits where a trailer's would: a plain parse takes it for a broken trailer.
@pytest.mark.parametrize("cut", [40, 68], ids=["reads as unamended", "magic where a trailer would be"])
def test_a_torn_amendment_is_reported_and_repaired(torn, cut):
    path, complete = torn
    with open(path, "r+b") as file:
        file.truncate(complete + cut)
    info, verify = zelkio("info", path), zelkio("verify", path)
    torn_note = f"{cut} bytes after the newest complete amendment are a torn amendment"
    assert info.returncode == 0 and torn_note in info.stdout
    assert verify.returncode == 1 and torn_note in verify.stderr and f"`zelkio repair {path}`" in verify.stderr

    repair = zelkio("repair", path)
    assert repair.returncode == 0
    assert repair.stdout == f"{path}: cut off {cut} bytes of a torn amendment; amendment generation 3 in effect\n"
    assert path.stat().st_size == complete
    assert zelkio("verify", path).returncode == 0
    assert zelk.load(path)[0] == {"base": 1, "first": 1, "second": 2}
    assert zelkio("repair", path).stdout == f"{path}: nothing to repair (amendment generation 3 in effect)\n"
