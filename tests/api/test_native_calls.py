"""How much native work the Python floor asks for: a load crosses into native code a few times
whatever the tensor count, and every open, load and amend of a file parses it once."""

import sys

import numpy as np
import pytest

import zelkio
from zelkio import _native, zelk

TENSORS = {
    **{f"layer{i}.weight": np.full((4, 3), i, np.float32) for i in range(40)},
    "embed": ("BF16", np.arange(12, dtype=np.uint16).reshape(3, 4)),
    "mask": np.array([True, False]),
}


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "model.zelk"
    zelk.save(path, TENSORS, {"arch": "tiny"})
    zelk.amend(path, {"note": "amended"})
    return path


def native_calls(action):
    """The names of the functions and methods of the native modules that `action()` calls."""
    calls = []

    def profile(frame, event, function):
        if event == "c_call":
            module = getattr(function, "__module__", None) or type(getattr(function, "__self__", None)).__module__
            if module in ("zelkio._native", "zelkio.cpp"):
                calls.append(function.__name__)

    sys.setprofile(profile)
    try:
        action()
    finally:
        sys.setprofile(None)
    return calls


@pytest.mark.parametrize(
    "load",
    [lambda path: zelkio.load(path), lambda path: zelk.load(path)],
    ids=["zelkio.load", "zelk.load (BF16 as pairs)"],
)
def test_a_load_crosses_into_native_code_at_most_three_times(model, load):
    load(model)  # the first call imports what it needs
    calls = native_calls(lambda: load(model))
    assert len(calls) <= 3, calls
    metadata, tensors = load(model)
    assert metadata == {"arch": "tiny", "note": "amended"} and len(tensors) == len(TENSORS)


@pytest.mark.parametrize(
    "operation",
    [
        lambda path: zelkio.load(path),
        lambda path: zelkio.open(path).close(),
        lambda path: zelk.amend(path, {"more": 1}),
        lambda path: zelkio.open(path).amendment(),
    ],
    ids=["load", "open", "amend", "amendment"],
)
def test_an_operation_parses_the_file_once(model, operation):
    before = _native.container_parse_count()
    operation(model)
    assert _native.container_parse_count() - before == 1
