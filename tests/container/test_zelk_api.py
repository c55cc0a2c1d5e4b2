import os

import numpy as np
import pytest
from zelk_builder import parse_file

from zelkio import demo, zelk

COMPRESSED = 1


def sample_tensors():
    rng = np.random.default_rng(7)
    return {
        "zeros": np.zeros((64, 256), np.float32),  # compresses to almost nothing
        "noise": rng.integers(0, 256, 50_000, dtype=np.uint8),  # does not compress
        "wq": ("BF16", rng.integers(0x3C00, 0x3D00, (16, 24), dtype=np.uint16)),
        "fp8": ("F8_E4M3", rng.integers(0, 256, (3, 5), dtype=np.uint8)),
        "scalar": np.full((), 2.5),
        "empty": np.zeros((0, 4), np.int16),
        "mask": rng.integers(0, 2, 33).astype(bool),
        "strided": np.arange(48, dtype=np.int64).reshape(6, 8)[::2, 1::3],
    }


def assert_same_tensors(loaded, given):
    assert list(loaded) == list(given)
    for name, value in given.items():
        got = loaded[name]
        if isinstance(value, tuple):
            assert isinstance(got, tuple) and got[0] == value[0], name
            got, value = got[1], value[1]
        assert got.dtype == value.dtype and got.shape == value.shape, name
        np.testing.assert_array_equal(got, value, err_msg=name)


@pytest.mark.parametrize("compress", [True, False], ids=["zstd", "raw"])
@pytest.mark.parametrize("checksum, checksum_type", [("crc32", 1), ("sha256", 2), (None, 0)])
def test_save_load_amend_round_trip(tmp_path, compress, checksum, checksum_type):
    path = tmp_path / "model.zelk"
    tensors = sample_tensors()
    zelk.save(path, tensors, {"arch": "tiny", "layers": 2}, compress=compress, checksum=checksum)

    metadata, loaded = zelk.load(path)
    assert metadata == {"arch": "tiny", "layers": 2}
    assert_same_tensors(loaded, tensors)
    records = {record[0]: record for record in parse_file(path)["tensor_records"]}
    assert {name: record[10] for name, record in records.items()} == dict.fromkeys(tensors, checksum_type)
    assert bool(records["zeros"][7] & COMPRESSED) == compress
    assert records["noise"][7] == 0
    assert sorted(os.listdir(tmp_path)) == ["model.zelk"]

    # Generation 1 is the amendment that records the header digest.
    assert zelk.amend(path, {"layers": 3, "note": "fine-tuned"}) == 2
    assert zelk.amend(path, {"note": "again"}) == 3
    metadata, loaded = zelk.load(path)
    assert metadata == {"arch": "tiny", "layers": 3, "note": "again"}
    assert_same_tensors(loaded, tensors)
    assert zelk.amend(path, {"note": "replaced"}, replace=True) == 4
    assert zelk.load(path)[0] == {"arch": "tiny", "layers": 2, "note": "replaced"}


@pytest.mark.parametrize("workers", [1, 3, 20])
def test_tensors_split_across_workers_land_in_order(tmp_path, workers):
    # Workers encode tensors out of order; in the container the payloads must still lie in file
    # order (after at most a few zero bytes the header turned out not to need), each starting at
    # the first multiple of the alignment (32) from where the one before it ended.
    tensors = sample_tensors()
    zelk.save(tmp_path / "m.zelk", tensors, checksum="sha256", workers=workers)
    info = parse_file(tmp_path / "m.zelk")
    records = info["tensor_records"]
    first = records[0][4]
    assert first < 16 * len(records) + 32
    at = first
    for record in records:
        at += -at % 32 if record[6] else 0  # an empty payload takes no room
        assert record[4] == at, record[0]
        assert (info["header_length"] + at) % 32 == 0 or not record[6], record[0]
        at += record[6]
    assert info["payload_end"] == info["header_length"] + at
    assert_same_tensors(zelk.load(tmp_path / "m.zelk", workers=workers)[1], tensors)


def test_alignment_is_recorded_and_loaded_files_save_again(tmp_path):
    tensors = sample_tensors()
    zelk.save(tmp_path / "a.zelk", tensors, {"arch": "tiny"}, alignment=4096)
    info = parse_file(tmp_path / "a.zelk")
    assert info["header_length"] == 4096 and info["metadata"]["general.alignment"] == 4096

    metadata, loaded = zelk.load(tmp_path / "a.zelk")
    zelk.save(tmp_path / "b.zelk", loaded, metadata)
    assert parse_file(tmp_path / "b.zelk")["header_length"] == 4096
    assert_same_tensors(zelk.load(tmp_path / "b.zelk")[1], tensors)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda p: zelk.save(p, {"c": np.zeros(2, np.clongdouble)}),
            ValueError,
            "numpy dtype complex256 has no ZELK dtype",
        ),
        (lambda p: zelk.save(p, {"w": ("BF16", np.zeros(2, np.float16))}), ValueError, "BF16 must be held in a uint16"),
        (lambda p: zelk.save(p, {"w": ("F4", np.uint8(3))}), ValueError, "F4 bytes need an array of at least one axis"),
        (
            lambda p: zelk.save(p, {}, {"general.alignment": 64}, alignment=128),
            ValueError,
            "differs from alignment 128",
        ),
        (lambda p: zelk.save(p, {}, checksum="md5"), ValueError, "checksum must be"),
        (
            lambda p: zelk.save(p, {"w": np.ones(4)}, min_ratio=0),
            ValueError,
            "min_ratio must be a number in (0, 1]",
        ),
        (
            lambda p: zelk.amend(p, {"general.alignment": 64}),
            ValueError,
            "ZELK footer overlay cannot override structural key: general.alignment",
        ),
    ],
    ids=["numpy-dtype", "holder", "f4", "alignment", "checksum", "min-ratio", "structural-amend"],
)
def test_refusals_leave_the_file_as_it_was(tmp_path, call, error, message):
    path = tmp_path / "model.zelk"
    zelk.save(path, {"w": np.arange(3, dtype=np.float32)}, {"arch": "tiny"})
    before = path.read_bytes()
    with pytest.raises(error) as raised:
        call(path)
    assert message in str(raised.value)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["model.zelk"]


def test_demo_checks_a_small_model(tmp_path, capsys):
    out = tmp_path / "demo" / "model.zelk"
    demo.main(
        ["--out", str(out), "--layers", "2", "--hidden", "64", "--ffn", "160", "--vocab", "100", "--checksum", "crc32"]
    )
    printed = capsys.readouterr().out
    assert "tensors        27, all read back equal to their source" in printed
    assert f"file           {out}" in printed
    metadata, tensors = zelk.load(out)
    assert metadata["model.layers"] == 2 and metadata["model.revision"] == 2
    assert tensors["layers.1.mlp.down.weight"][0] == "BF16" and tensors["layers.1.mlp.down.weight"][1].shape == (
        64,
        160,
    )


@pytest.mark.parametrize(
    "argv, message",
    [(["--hidden", "0"], "argument --hidden: 0 is out of range"), (["--level", "23"], "--level takes from 1 to 22")],
)
def test_demo_refuses_sizes_it_cannot_build_before_it_starts(tmp_path, capsys, argv, message):
    with pytest.raises(SystemExit) as exit_:
        demo.main(["--out", str(tmp_path / "model.zelk"), *argv])
    err = capsys.readouterr().err
    assert exit_.value.code == 2 and err.startswith("usage: python -m zelkio.demo") and message in err
    assert not os.listdir(tmp_path)


@pytest.mark.parametrize("workers", [1, 3])
def test_progress_callback_counts_every_tensor_byte(tmp_path, workers):
    tensors = {f"t{i}": np.full(1000 * (i + 1), i, np.uint8) for i in range(7)}
    total = sum(array.nbytes for array in tensors.values())
    saved, loaded = [], []
    zelk.save(tmp_path / "m.zelk", tensors, workers=workers, progress=lambda done, all_: saved.append((done, all_)))
    _, back = zelk.load(tmp_path / "m.zelk", workers=workers, progress=lambda done, all_: loaded.append((done, all_)))
    for steps in (saved, loaded):
        assert steps[-1] == (total, total)
        assert [done for done, _ in steps] == sorted(done for done, _ in steps)
    assert 1 <= len(loaded) <= len(tensors)  # decoded in batches of whole tensors
    assert all(np.array_equal(back[name], array) for name, array in tensors.items())


def test_a_load_is_one_engine_batch_with_or_without_progress(tmp_path, monkeypatch):
    # Progress comes from inside the engine: showing it never cuts a load into batches, each of
    # which would end on fewer threads than the engine has.
    from zelkio import _native

    tensors = {f"t{i}": np.full(1000 * (i + 1), i, np.uint8) for i in range(5)}
    zelk.save(tmp_path / "m.zelk", tensors)
    batches = []

    class Counted:
        """An open native file whose calls into the load engine are counted."""

        def __init__(self, file):
            self.file = file

        def __getattr__(self, name):
            method = getattr(self.file, name)
            if name not in ("load", "read_arrays"):
                return method
            return lambda *args, **kwargs: batches.append(name) or method(*args, **kwargs)

    opened = _native.open_zelk
    monkeypatch.setattr(_native, "open_zelk", lambda *args: (lambda file, info: (Counted(file), info))(*opened(*args)))
    for progress in (False, True, lambda done, total: None):  # True shows nothing without a terminal
        batches.clear()
        _, back = zelk.load(tmp_path / "m.zelk", progress=progress)
        assert len(batches) == 1
        assert all(np.array_equal(back[name], array) for name, array in tensors.items())
