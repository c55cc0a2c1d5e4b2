"""zelkio.open / load: lazy reads by name, per-tensor facts, slices, numpy and torch tensors."""

import os
import sys
from pathlib import Path

import ml_dtypes
import numpy as np
import pytest

import zelkio
from zelkio import ChecksumError, FormatError, _native, kv, zelk

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "kvcache"))

from kv_builder import entry as kv_entry
from kv_builder import kv_file
from zelk_builder import chunk as zelk_chunk
from zelk_builder import container, directory_keys
from zelk_builder import tensor as zelk_tensor

GRID = np.arange(8 * 6, dtype=np.float32).reshape(8, 6)


def sample():
    return {
        "grid": GRID,
        "bf16": np.linspace(-2, 2, 10).astype(ml_dtypes.bfloat16),
        "e4m3": np.array([0.5, -1, 2], ml_dtypes.float8_e4m3fn),
        "e5m2": np.array([0.25, 4], ml_dtypes.float8_e5m2),
        "e8m0": np.array([0.5, 8], ml_dtypes.float8_e8m0fnu),
        "flags": np.array([True, False, True]),
        "ids": np.array([-3, 2**40], np.int64),
        "scalar": np.float64(3.5),
        "empty": np.zeros((0, 4), np.uint16),
    }


@pytest.fixture(
    params=[
        {"compress": False, "checksum": None},
        {"compress": False, "checksum": "crc32"},
        {"compress": True, "checksum": "sha256"},
    ],
    ids=["raw", "raw-crc32", "zstd-sha256"],
)
def model(request, tmp_path):
    path = tmp_path / "model.zelk"
    zelkio.save(path, sample(), {"arch": "tiny"}, min_ratio=1.0, **request.param)
    return path


def test_open_reads_each_tensor_with_its_numpy_type(model):
    with zelkio.open(model) as f:
        assert f.keys() == list(sample()) and f.metadata() == {"arch": "tiny"} and f.amendment() == {}
        assert (f.dtype("bf16"), f.shape("grid"), f.nbytes("grid")) == ("BF16", [8, 6], GRID.nbytes)
        for name, expected in sample().items():
            got = f.get_tensor(name)
            assert got.dtype == expected.dtype and got.shape == expected.shape, name
            assert got.tobytes() == expected.tobytes(), name
    metadata, tensors = zelkio.load(model, ["ids", "grid"])
    assert list(tensors) == ["ids", "grid"] and tensors["ids"].tolist() == [-3, 2**40]


def test_legacy_load_keeps_pairs_for_types_numpy_lacks(model):
    _, tensors = zelk.load(model)
    assert tensors["bf16"][0] == "BF16" and tensors["bf16"][1].dtype == np.uint16
    assert tensors["e8m0"][0] == "F8_E8M0" and tensors["grid"].dtype == np.float32


@pytest.mark.parametrize(
    "index",
    [
        np.s_[2:5],
        np.s_[-1],
        np.s_[:, 1:3],
        np.s_[1::3, ::-2],
        np.s_[::-1],
        np.s_[..., 4],
        np.s_[3, 2],
        np.s_[5:2],
        np.s_[100:],
        np.s_[...],
        np.s_[None, 2:4],
        np.s_[1, None, :, None],
        np.s_[[5, 1, -1, 5]],
        np.s_[:, [4, 0]],
        np.s_[[1, 2], [3, 4]],
        np.s_[np.arange(8) % 3 == 0],
        np.s_[:, np.array([True, False] * 3)],
        np.s_[GRID > 40],
        np.s_[[]],
    ],
    ids=[
        "rows",
        "last-row",
        "columns",
        "steps",
        "reversed",
        "ellipsis",
        "element",
        "empty",
        "past-end",
        "all",
        "new-axis",
        "new-axes-between",
        "row-list",
        "column-list",
        "paired-lists",
        "row-mask",
        "column-mask",
        "full-mask",
        "empty-list",
    ],
)
def test_slices_match_numpy_indexing(model, index):
    with zelkio.open(model) as f:
        got = f.get_slice("grid")[index]
    expected = GRID[index]
    assert got.shape == expected.shape and np.array_equal(got, expected)


@pytest.mark.parametrize(
    "index, error, message",
    [
        (np.s_[8], IndexError, "index 8 is out of range for axis 0 of size 8"),
        (np.s_[0, -7], IndexError, "index -7 is out of range for axis 1 of size 6"),
        (np.s_[0, 0, 0], IndexError, "too many indices"),
        (np.s_[[1.5, 2]], TypeError, "only ints, slices, ..., None, int lists and boolean masks"),
        (np.s_[..., ...], IndexError, "single ellipsis"),
        (np.s_[[0, 8]], IndexError, "index 8 is out of range for axis 0 of size 8"),
        (np.s_[:, [0, 6]], IndexError, "index 6 is out of range for axis 1 of size 6"),
        (np.s_[np.ones(7, bool)], IndexError, "boolean mask of shape [7] does not match axis 0 of size 8"),
        (np.s_[True], TypeError, "a bool is not an index"),
    ],
    ids=["row", "negative-column", "too-many", "float-list", "two-ellipses", "row-list", "column-list", "mask", "bool"],
)
def test_bad_slices_name_the_tensor(model, index, error, message):
    with zelkio.open(model) as f, pytest.raises(error, match="tensor grid") as raised:
        f.get_slice("grid")[index]
    assert message in str(raised.value)


def test_raw_slices_read_only_the_rows_asked_for(tmp_path):
    path = tmp_path / "raw.zelk"
    zelkio.save(path, {"grid": GRID}, compress=False, checksum=None)
    with zelkio.ZelkFile(path) as file:
        start = file.data_start + file.record("grid").payload_offset
    # Damage row 0 in place of a raw checksum-less payload: rows 4.. still read as saved.
    with open(path, "r+b") as raw:
        raw.seek(start)
        raw.write(b"\xff" * 24)
    with zelkio.open(path) as f:
        assert np.array_equal(f.get_slice("grid")[4:], GRID[4:])
        assert np.array_equal(f.get_slice("grid")[[7, 4], None, 1], GRID[[7, 4], None, 1])
        assert np.array_equal(f.get_slice("grid")[np.arange(8) > 5], GRID[6:])
        assert not np.array_equal(f.get_slice("grid")[[0, 5]], GRID[[0, 5]])


@pytest.mark.parametrize(
    "checksum, compress, error, message",
    [
        ("crc32", False, ChecksumError, "tensor grid payload checksum mismatch"),
        (None, True, FormatError, "tensor grid: ZELK ZSTD payload decompression failed"),
    ],
    ids=["checksum", "zstd-frame"],
)
def test_damage_names_file_and_tensor(tmp_path, checksum, compress, error, message):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"grid": np.zeros((64, 64), np.float32) + 1}, checksum=checksum, compress=compress)
    with zelkio.ZelkFile(path) as file:
        record = file.record("grid")
        start = file.data_start + record.payload_offset
    with open(path, "r+b") as raw:
        raw.seek(start)
        raw.write(b"\x5a\xa5\x5a")
    for read in (lambda f: f.get_tensor("grid"), lambda f: f.get_slice("grid")[1:2]):
        with zelkio.open(path) as f, pytest.raises(error) as raised:
            read(f)
        assert str(raised.value).startswith(f"{path}: ") and message in str(raised.value)


FRAME = _native.zstd_compress(bytes(64))
HUGE = 1 << 62  # no machine can reserve it: memory made before the check would fail to be made
MISMATCH = "ZELK ZSTD payload decompression failed: decoded length mismatch"


def claiming(kind, logical, frames=FRAME):
    """A container whose tensor (or cache entry) `w` declares `logical` bytes from zstd `frames`
    (or, "raw-chunk", from 64 raw bytes)."""
    if kind == "zelkkv":
        record = kv_entry("w", "U8", (logical,), logical_nbytes=logical, stored_nbytes=len(frames), flags=1, codec=1)
        return kv_file([record], data=frames)
    if kind == "tensor":
        record = zelk_tensor("w", [logical], "U8", stored_nbytes=len(frames), flags=1, codec=1)
        return container([record], data=frames)
    zstd = kind == "zstd-chunk"
    stored = frames if zstd else bytes(range(64))
    chunk = zelk_chunk(0, 0, 0, logical, 0, len(stored), codec=int(zstd), flags=int(zstd))
    record = zelk_tensor("w", [logical], "U8", storage_format="chunked_raw_dense")
    return container([record], directory_keys(chunks=1), chunk, stored)


REFUSED = {
    "tensor": f"tensor w: {MISMATCH}",
    "zstd-chunk": f"tensor w chunk 0: {MISMATCH}",
    "raw-chunk": "tensor w chunk 0 stored size differs from logical size",
    "zelkkv": f"tensor w: {MISMATCH}",
}


@pytest.mark.parametrize("kind", REFUSED)
def test_a_size_its_stored_bytes_cannot_decode_to_is_refused_before_memory_is_made(tmp_path, kind):
    path = tmp_path / "claims.bin"
    path.write_bytes(claiming(kind, HUGE))
    load = kv.load if kind == "zelkkv" else zelkio.load
    with pytest.raises(FormatError) as raised:
        load(path)
    assert str(raised.value) == f"{path}: {REFUSED[kind]}"


@pytest.mark.parametrize(
    "names, refused",
    [
        (["w", "e"], "tensor e payload offset 4,096 lies beyond the data section"),  # wherever either lies
        (["e", "w"], "tensor e payload offset 4,096 lies beyond the data section"),
        (["w", "v"], f"tensor w: {MISMATCH}"),  # the first of two
        (["v", "w"], f"tensor v: {MISMATCH}"),
    ],
)
def test_an_empty_payload_beyond_the_data_is_refused_before_any_size_fault(tmp_path, names, refused):
    records = {
        "w": zelk_tensor("w", [HUGE], "U8", stored_nbytes=len(FRAME), flags=1, codec=1),
        "v": zelk_tensor("v", [HUGE], "U8", len(FRAME), stored_nbytes=len(FRAME), flags=1, codec=1),
        "e": zelk_tensor("e", [0], "U8", payload_offset=4096),
    }
    path = tmp_path / "claims.zelk"
    path.write_bytes(container([records[name] for name in names], data=FRAME * 2))
    with pytest.raises(FormatError) as raised:
        zelkio.open(path)
    assert str(raised.value) == f"{path}: {refused}"


def test_zstd_frames_are_refused_only_beyond_their_greatest_expansion(tmp_path):
    path = tmp_path / "claims.zelk"
    most = len(FRAME) * (128 << 10) // 4  # a run-length block: 4 stored bytes for 128 KiB
    unreadable = bytes(len(FRAME))  # no frame header to judge by: the sizes alone tell
    path.write_bytes(claiming("tensor", most, unreadable))
    with zelkio.open(path) as f, pytest.raises(FormatError, match="Unknown frame descriptor"):  # left to the decode
        f.get_tensor("w")
    path.write_bytes(claiming("tensor", most + 1, unreadable))
    with pytest.raises(FormatError, match=MISMATCH):
        zelkio.open(path)


ZEROS = _native.zstd_compress(bytes(1 << 20))  # 1 MiB in a few dozen bytes


@pytest.mark.parametrize("frames", [1, 2])
@pytest.mark.parametrize("kind", ["tensor", "zstd-chunk"])
def test_a_size_beyond_what_its_frames_declare_is_refused_at_open(tmp_path, kind, frames):
    path = tmp_path / "claims.zelk"
    whole = frames << 20
    path.write_bytes(claiming(kind, whole, ZEROS * frames))
    assert not zelkio.load(path)[1]["w"].any()  # every frame counts
    path.write_bytes(claiming(kind, whole + 1, ZEROS * frames))
    with pytest.raises(FormatError) as raised:
        zelkio.open(path)
    assert str(raised.value) == f"{path}: {REFUSED[kind]}"


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_a_load_of_many_small_frames_arrives_in_order_or_names_the_damaged_one(tmp_path, framework, workers):
    # Small frames are decoded in runs while their objects are made (on one worker, after them).
    tensors = {f"t{i}": np.arange(300, dtype=np.int32) % (i + 3) for i in range(40)}
    path = tmp_path / "small.zelk"
    zelkio.save(path, tensors, compress=True, checksum=None)
    loaded = zelkio.load(path, framework=framework, workers=workers)[1]
    assert list(loaded) == list(tensors)
    assert all(np.array_equal(np.asarray(loaded[name]), tensors[name]) for name in tensors)
    with zelkio.ZelkFile(path) as file:
        record = file.record("t17")
        assert record.stored_nbytes < record.logical_nbytes
        start = file.data_start + record.payload_offset
    with open(path, "r+b") as raw:
        raw.seek(start)
        raw.write(b"\x5a\xa5\x5a")
    with pytest.raises(FormatError) as raised:
        zelkio.load(path, framework=framework, workers=workers)
    assert str(raised.value) == f"{path}: tensor t17: ZELK ZSTD payload decompression failed: Unknown frame descriptor"


def test_open_refuses_what_it_cannot_read(tmp_path):
    bad = tmp_path / "bad.zelk"
    bad.write_bytes(b"NOPE" + bytes(40))
    with pytest.raises(FormatError, match=f"^{bad}: "):
        zelkio.open(bad)
    good = tmp_path / "good.zelk"
    zelkio.save(good, {"w": GRID})
    with zelkio.open(good) as f, pytest.raises(KeyError, match="no tensor named 'v'"):
        f.get_tensor("v")
    with pytest.raises(ValueError, match="framework must be"):
        zelkio.open(good, framework="jax")
    with pytest.raises(ValueError, match="host memory only"):
        zelkio.load(good, device="cuda:0")
    # a str is one name, not a list of its characters
    with pytest.raises(TypeError, match="^names must be a list of tensor names, not the str 'w'$"):
        zelkio.load(good, "w")
    with zelkio.open(good) as f, pytest.raises(TypeError, match="not the str 'w'"):
        f.get_tensors("w")


def test_readers_say_what_they_hold(tmp_path):
    import zelkio.kv

    path = tmp_path / "model.zelk"
    zelkio.save(path, {"w": GRID})
    zelkio.kv.save(tmp_path / "cache.zelkkv", [{"array": GRID}])
    with zelkio.open(path) as f, zelkio.kv.open(tmp_path / "cache.zelkkv") as cache:
        shown = [repr(f), repr(f.file), repr(f.get_slice("w")), repr(cache)]
    assert shown == [
        f"<zelkio.TensorReader '{path}' tensors=1 framework='numpy' device='cpu'>",
        f"<zelkio.ZelkFile '{path}' tensors=1>",
        f"<zelkio.TensorSlice 'w' of '{path}' dtype=F32 shape=[8, 6]>",
        f"<zelkio.kv.KVReader '{tmp_path / 'cache.zelkkv'}' entries=1 framework='numpy' device='cpu'>",
    ]


def test_amendment_is_seen_through_open(tmp_path):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"w": GRID}, {"arch": "tiny", "rev": 1})
    zelk.amend(path, {"rev": 2})
    with zelkio.open(path) as f:
        assert f.metadata() == {"arch": "tiny", "rev": 2} and f.amendment() == {"rev": 2}


def test_closed_reader_refuses_reads(tmp_path):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"w": GRID})
    f = zelkio.open(path)
    f.close()
    with pytest.raises(ValueError, match="file is closed"):
        f.get_tensor("w")
    assert os.listdir(tmp_path) == ["model.zelk"]
