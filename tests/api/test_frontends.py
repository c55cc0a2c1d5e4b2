"""The framework modules shaped like the safetensors ones (`zelkio.numpy`, `zelkio.torch`), files
as bytes and file objects, and tensors that share memory (tied weights) stored once."""

import contextlib
import io
import subprocess
import sys

import ml_dtypes
import numpy as np
import pytest
import torch

import zelkio
import zelkio.numpy as znp
import zelkio.torch as zt
from zelkio import FormatError, zelk
from zelkio.errors import TornAmendmentWarning

ARRAYS = {
    "w": np.arange(12, dtype=np.float32).reshape(3, 4),
    "b": np.array([1.5, -2], ml_dtypes.bfloat16),
    "ids": np.array([7, 8, 9], np.int64),
}


def same(left, right):
    return list(left) == list(right) and all(
        np.asarray(left[name]).dtype == np.asarray(right[name]).dtype
        and np.asarray(left[name]).tobytes() == np.asarray(right[name]).tobytes()
        for name in left
    )


TENSORS = {
    "w": torch.arange(12, dtype=torch.float32).reshape(3, 4),
    "b": torch.tensor([1.5, -2], dtype=torch.bfloat16),
    "ids": torch.tensor([7, 8, 9]),
}


def same_torch(left, right):
    return list(left) == list(right) and all(
        left[name].dtype == right[name].dtype and torch.equal(left[name], right[name]) for name in left
    )


@pytest.mark.parametrize(
    "module, tensors, equal", [(znp, ARRAYS, same), (zt, TENSORS, same_torch)], ids=["numpy", "torch"]
)
def test_file_and_bytes_functions_round_trip(tmp_path, module, tensors, equal):
    module.save_file(tensors, tmp_path / "m.zelk", {"arch": "tiny"}, checksum="sha256")
    assert equal(module.load_file(tmp_path / "m.zelk"), tensors)
    data = module.save(tensors, {"arch": "tiny"})
    assert isinstance(data, bytes) and data[:4] == b"ZELK"
    assert equal(module.load(data), tensors)
    assert zelkio.load(data)[0] == {"arch": "tiny"}
    with pytest.raises(TypeError, match="data must be the bytes of a ZELK file, not str"):
        module.load("m.zelk")


@pytest.mark.parametrize(
    "source",
    [
        lambda path: path.read_bytes(),
        lambda path: bytearray(path.read_bytes()),
        lambda path: memoryview(path.read_bytes()),
        lambda path: io.BytesIO(path.read_bytes()),
        lambda path: open(path, "rb"),  # noqa: SIM115
    ],
    ids=["bytes", "bytearray", "memoryview", "BytesIO", "file"],
)
@pytest.mark.parametrize("framework", ["np", "pt"])
def test_open_and_load_take_bytes_and_file_objects(tmp_path, source, framework):
    path = tmp_path / "m.zelk"
    zelkio.save(path, ARRAYS, {"arch": "tiny"})
    given = source(path)
    with zelkio.open(given, framework=framework) as f:
        assert f.keys() == list(ARRAYS) and f.metadata() == {"arch": "tiny"}
        rows = f.get_slice("w")[[2, 0]]
        w = rows.numpy() if framework == "pt" else rows
        assert np.array_equal(w, ARRAYS["w"][[2, 0]])
        assert (f.get_slice("b").get_dtype(), f.get_slice("w").get_shape()) == ("BF16", [3, 4])
    if hasattr(given, "seek"):
        given.seek(0)
    metadata, tensors = zelkio.load(given)
    assert metadata == {"arch": "tiny"} and same(tensors, ARRAYS)
    if hasattr(given, "close"):
        given.close()


def damaged(data, fault):
    """The bytes of a saved file `data` with `fault`: a payload byte flipped, cut inside the header,
    or ending in a torn amendment."""
    data = bytearray(data)
    if fault == "checksum":
        data[data.find(ARRAYS["w"].tobytes()) + 5] ^= 1
    elif fault == "cut":
        data = data[:20]
    elif fault == "torn":
        data += b"ZLTF\x01"
    return bytes(data)


# What errors from a file given as bytes or a file object call it: never the in-memory file it is
# read into, whose path means nothing to the caller.
DAMAGE = {
    "checksum": (lambda source: zelkio.load(source), zelkio.ChecksumError, "tensor w payload checksum mismatch"),
    "cut": (lambda source: znp.load(source) if isinstance(source, bytes) else zelkio.load(source), FormatError, ""),
    "no-tensor": (lambda source: zelkio.load(source, ["x"]), KeyError, "no tensor named 'x'"),
    "torn": (lambda source: zelkio.load(source), TornAmendmentWarning, "5 bytes after the newest complete amendment"),
}
SOURCES = {
    "bytes": (lambda path: path.read_bytes(), "<bytes>"),
    "bytearray": (lambda path: bytearray(path.read_bytes()), "<bytes>"),
    "memoryview": (lambda path: memoryview(path.read_bytes()), "<bytes>"),
    "BytesIO": (lambda path: io.BytesIO(path.read_bytes()), "<file object>"),
    "file": (lambda path: open(path, "rb"), None),  # noqa: SIM115
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("fault", DAMAGE)
def test_errors_of_bytes_and_file_objects_name_them(tmp_path, fault, source):
    path = tmp_path / "damaged.zelk"
    path.write_bytes(damaged(znp.save({"w": ARRAYS["w"]}, checksum="crc32", compress=False), fault))
    make, name = SOURCES[source]
    call, error, text = DAMAGE[fault]
    with contextlib.ExitStack() as cleanup:
        given = make(path)
        if hasattr(given, "close"):
            cleanup.callback(given.close)
        if issubclass(error, Warning):
            with pytest.warns(error) as caught:
                call(given)
            message = str(caught[0].message)
        else:
            with pytest.raises(error) as caught:
                call(given)
            message = caught.value.args[0]
    assert message.startswith(f"{name or path}: ") and text in message


# ----- shared memory --------------------------------------------------------------------------------------------


def test_numpy_aliases_are_stored_once_and_come_back_sharing_memory(tmp_path):
    big = np.arange(4096, dtype=np.float32).reshape(64, 64)
    tensors = {"embed": big, "head": big, "other": big.copy(), "empty": np.zeros(0), "empty2": np.zeros(0)}
    path = tmp_path / "tied.zelk"
    znp.save_file(tensors, path, compress=False)
    with zelkio.ZelkFile(path) as file:
        assert file.names() == ["embed", "other", "empty", "empty2"]
    assert path.stat().st_size < 2 * big.nbytes + 4096
    loaded = znp.load_file(path)
    assert list(loaded) == ["embed", "other", "empty", "empty2", "head"]
    assert np.shares_memory(loaded["embed"], loaded["head"]) and loaded["head"] is not loaded["embed"]
    assert not np.shares_memory(loaded["embed"], loaded["other"])
    assert np.array_equal(loaded["head"], big)
    with zelkio.open(path) as f:
        assert "head" in f and f.shape("head") == [64, 64] and np.array_equal(f.get_slice("head")[3], big[3])
        assert f.metadata() == {}  # the alias map is the file's, not the user's
    assert list(zelkio.load(path, ["head"])[1]) == ["head"]


def test_tied_torch_parameters_round_trip_tied(tmp_path):
    model = torch.nn.Sequential(torch.nn.Embedding(50, 8), torch.nn.Linear(8, 50, bias=False))
    model[1].weight = model[0].weight  # tied, as language model heads are
    zt.save_model(model, tmp_path / "tied.zelk")
    state = zt.load_file(tmp_path / "tied.zelk")
    assert state["0.weight"].untyped_storage().data_ptr() == state["1.weight"].untyped_storage().data_ptr()
    fresh = torch.nn.Sequential(torch.nn.Embedding(50, 8), torch.nn.Linear(8, 50, bias=False))
    fresh[1].weight = fresh[0].weight
    assert zt.load_model(fresh, tmp_path / "tied.zelk") == ([], [])
    assert torch.equal(fresh[0].weight, model[0].weight) and fresh[1].weight is fresh[0].weight
    other = torch.nn.Sequential(torch.nn.Embedding(50, 8))
    with pytest.raises(RuntimeError, match="Unexpected key"):
        zt.load_model(other, tmp_path / "tied.zelk")
    assert zt.load_model(other, tmp_path / "tied.zelk", strict=False) == ([], ["1.weight"])


def test_older_readers_read_a_file_with_aliases(tmp_path):
    path = tmp_path / "tied.zelk"
    shared = torch.ones(4, 4)
    zt.save_file({"a": shared, "b": shared}, path)
    with zelkio.ZelkFile(path) as file:  # the tensor directory: what a reader without aliases sees
        assert file.names() == ["a"] and file.metadata["zelkio.aliases"] == [["b", "a"]]


def test_a_bad_alias_map_is_refused(tmp_path):
    path = tmp_path / "bad.zelk"
    zelk.save(path, {"a": np.ones(2, np.float32)})
    zelk.append_amendment(path, {"zelkio.aliases": [["a", "a"]]})  # as a hostile writer would
    with pytest.raises(FormatError, match="metadata zelkio.aliases is not a list of"):
        zelkio.load(path)


def test_missing_extras_say_what_to_install(tmp_path):
    code = (
        "import sys; sys.modules['torch'] = None\n"
        "try:\n    import zelkio.torch\nexcept ImportError as error:\n    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "zelkio.torch needs torch, which is not installed: pip install zelkio[torch]\n"


def test_the_first_interface_writes_and_reads_as_the_front_end(tmp_path):
    # Weights that compress smaller byte-shuffled: a default of its own would show in the bytes.
    weights = np.sin(np.arange(1 << 16, dtype=np.float32) / 50).astype(ml_dtypes.bfloat16)
    tensors = {"w": weights, "ids": ARRAYS["ids"]}
    ours, theirs = tmp_path / "zelk.zelk", tmp_path / "front.zelk"
    zelk.save(ours, tensors, {"arch": "x"})
    zelkio.save(theirs, tensors, {"arch": "x"})
    assert ours.read_bytes() == theirs.read_bytes()
    assert zelk.amend(ours, {"k": 1}) == zelkio.amend(theirs, {"k": 1}) == 2
    (metadata, pairs), (front_metadata, arrays) = zelk.load(ours), zelkio.load(theirs)
    assert metadata == front_metadata == {"arch": "x", "k": 1}
    assert pairs["w"][0] == "BF16" and pairs["w"][1].tobytes() == arrays["w"].tobytes() == weights.tobytes()
    assert same({"ids": pairs["ids"]}, {"ids": arrays["ids"]})
