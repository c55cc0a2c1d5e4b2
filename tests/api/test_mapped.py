"""Mapped loads: raw tensors as views of a private mapping of the file, verified in place before
they are handed out; everything else in fresh memory; the mapping outlives the reader."""

import os

import numpy as np
import pytest

import zelkio
from zelkio import ChecksumError, FormatError, _native, saving
from zelkio.file import ZelkFile

ROWS = np.arange(64 * 1024, dtype=np.float32).reshape(256, 256)


def model_tensors():
    rng = np.random.default_rng(3)
    return {
        "rows": ROWS,
        "noise": rng.standard_normal(50_000).astype(np.float32),
        "ids": np.arange(3000, dtype=np.int64),  # compresses well
        "scalar": np.float64(2.5),
        "empty": np.zeros((0, 3), np.float32),
    }


def mapping_of(array):
    """The FileMapping an array views, or None for memory of its own."""
    base = array
    while base is not None and not isinstance(base, _native.FileMapping):
        base = getattr(base, "base", None)
    return base


def damage_payload(path, name, offset):
    """Overwrites byte `offset` of tensor `name`'s payload in the file at `path`."""
    with zelkio.open(path) as reader:
        at = reader.file.data_start + reader.file.record(name).payload_offset + offset
    with open(path, "r+b") as file:
        file.seek(at)
        file.write(b"\x7f")


# save options, tensors expected as views of the mapping
STORAGE = [
    ({"compress": False, "checksum": None}, {"rows", "noise", "ids", "scalar"}),
    ({"compress": False, "checksum": "crc32"}, {"rows", "noise", "ids", "scalar"}),
    ({"compress": False, "checksum": "sha256", "chunk_bytes": 20_000}, {"rows", "noise", "ids", "scalar"}),
    # rows and ids compress to under half, noise not at all, 8 bytes never
    ({"compress": True, "checksum": "crc32", "min_ratio": 0.5}, {"noise", "scalar"}),
    ({"compress": True, "checksum": "sha256", "min_ratio": 1.0, "shuffle": True}, {"scalar"}),
]


@pytest.mark.parametrize(
    "options, views", STORAGE, ids=["raw", "raw-crc32", "chunked-sha256", "some-zstd", "zstd-shuffled"]
)
def test_raw_tensors_are_views_of_the_mapping_and_the_rest_fresh_memory(tmp_path, options, views):
    path = tmp_path / "model.zelk"
    zelkio.save(path, model_tensors(), **options)
    _, tensors = zelkio.load(path, mmap=True)
    for name, expected in model_tensors().items():
        assert tensors[name].dtype == expected.dtype and tensors[name].tobytes() == expected.tobytes(), name
    assert {name for name, array in tensors.items() if mapping_of(array) is not None} == views
    _, copies = zelkio.load(path, mmap=False)
    assert not any(mapping_of(array) for array in copies.values())


@pytest.mark.parametrize("framework", ["numpy", "torch"])
@pytest.mark.parametrize("checksum", ["crc32", "sha256"])
def test_a_damaged_mapped_tensor_is_refused_before_it_is_handed_out(tmp_path, checksum, framework):
    # Mapped tensors without a checksum skip the load engine; those with one never do.
    if framework == "torch":
        pytest.importorskip("torch")
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"rows": ROWS, **{f"t{i}": ROWS[i] for i in range(8)}}, compress=False, checksum=checksum)
    damage_payload(path, "rows", 1000)
    with pytest.raises(ChecksumError, match=f"^{path}: tensor rows payload checksum mismatch$"):
        zelkio.load(path, framework=framework, mmap=True)


@pytest.fixture(scope="module")
def many_small(tmp_path_factory):
    """A CRC-32 file of 20 000 small tensors: a directory whose records the open faults in on a
    second thread while it parses them, loaded by runs of in-place checks."""
    path = tmp_path_factory.mktemp("many") / "many.zelk"
    zelkio.save(path, {f"t{i}": np.full(16, i, np.int32) for i in range(20_000)}, compress=False, checksum="crc32")
    return path


@pytest.mark.parametrize("damage", ["last-name", "late-payload"])
def test_damage_to_a_large_directory_or_deep_in_its_data_is_named_as_ever(tmp_path, many_small, damage):
    loaded = zelkio.load(many_small)[1]
    assert len(loaded) == 20_000 and int(loaded["t19999"][0]) == 19_999
    path = tmp_path / "damaged.zelk"
    path.write_bytes(many_small.read_bytes())
    if damage == "last-name":  # the directory's last record takes the name of the one before it
        with ZelkFile(path) as file:
            data_start = file.data_start
        data = bytearray(path.read_bytes())
        at = data.rindex(b"t19999", 0, data_start)
        data[at : at + 6] = b"t19998"
        path.write_bytes(data)
        error, message = FormatError, "duplicate tensor name: t19998"
    else:
        damage_payload(path, "t19990", 5)
        error, message = ChecksumError, "tensor t19990 payload checksum mismatch"
    with pytest.raises(error) as raised:
        zelkio.load(path)
    assert str(raised.value) == f"{path}: {message}"


def test_mapped_tensors_outlive_the_reader_and_writes_stay_private(tmp_path):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"rows": ROWS}, compress=False, checksum="crc32")
    before = path.read_bytes()
    with zelkio.open(path) as reader:
        rows = reader.get_tensor("rows")
    assert mapping_of(rows).path == str(path)
    rows[0, :] = -1  # copy on write: the file keeps its bytes
    assert rows[0, 0] == -1 and rows[1, 0] == ROWS[1, 0]
    assert path.read_bytes() == before
    _, again = zelkio.load(path)
    assert np.array_equal(again["rows"], ROWS)


# A large tensor is checked alone, small ones in runs: a missing page fails either naming its tensor.
@pytest.mark.parametrize("tail", [{"rows": ROWS}, {f"row{i}": ROWS[i] for i in range(64)}], ids=["large", "small"])
def test_a_file_cut_short_after_mapping_fails_the_next_verified_load(tmp_path, tail):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"head": ROWS[:2], **tail}, compress=False, checksum="crc32")
    with zelkio.open(path) as reader:
        reader.get_tensor("head")  # maps the file
        os.truncate(path, (reader.file.data_start // 4096 + 2) * 4096)  # whole pages gone: a fault, not zeros
        with pytest.raises(FormatError, match=r"tensor row\w*: failed to read ZELK tensor payload: the file was cut"):
            reader.get_tensors(list(tail))


def test_the_mapping_is_not_the_callers_file(tmp_path):
    with pytest.raises(ValueError, match="not a regular file"):
        _native.map_file(os.open(os.devnull, os.O_RDONLY), os.devnull)


@pytest.mark.parametrize("mmap", [True, False])
def test_the_numpy_frontend_maps_as_asked(tmp_path, mmap):
    import zelkio.numpy as znp

    path = tmp_path / "model.zelk"
    znp.save_file({"rows": ROWS}, path, compress=False)
    loaded = znp.load_file(path, mmap=mmap)
    assert np.array_equal(loaded["rows"], ROWS) and (mapping_of(loaded["rows"]) is not None) == mmap


def test_torch_tensors_of_the_mapping(tmp_path):
    torch = pytest.importorskip("torch")
    import zelkio.torch as zt

    path = tmp_path / "model.zelk"
    zt.save_file({"w": torch.from_numpy(ROWS).to(torch.bfloat16), "b": torch.ones(3)}, path, compress=False)
    before = path.read_bytes()
    loaded = zt.load_file(path, mmap=True)
    assert loaded["w"].dtype == torch.bfloat16 and torch.equal(loaded["w"], torch.from_numpy(ROWS).to(torch.bfloat16))
    loaded["w"].add_(1)  # in place, on private pages
    assert path.read_bytes() == before


def test_chunked_by_default_above_the_threshold_when_checked_or_compressed(tmp_path, monkeypatch):
    monkeypatch.setattr(saving, "DEFAULT_CHUNK_ABOVE", 64 * 1024)
    monkeypatch.setattr(saving, "DEFAULT_CHUNK_BYTES", 16 * 1024)
    cases = {
        "crc32": dict(compress=False, checksum="crc32"),
        "zstd": dict(compress=True, checksum=None),
        "plain": dict(compress=False, checksum=None),
        "off": dict(compress=True, checksum="crc32", chunk_bytes=0),
        "small": dict(compress=True, checksum="crc32"),
    }
    chunk_counts = {}
    for name, options in cases.items():
        path = tmp_path / f"{name}.zelk"
        tensor = ROWS[:32] if name == "small" else ROWS  # 32 KiB, 256 KiB
        zelkio.save(path, {"rows": tensor}, **options)
        with zelkio.open(path) as reader:
            record = reader.file.record("rows")
            chunk_counts[name] = len(record.chunks) if record.is_chunked else 0
            assert np.array_equal(reader.get_tensor("rows"), tensor), name
    assert chunk_counts == {"crc32": 16, "zstd": 16, "plain": 0, "off": 0, "small": 0}


def test_a_failure_making_the_tensors_while_they_are_checked_is_the_one_raised(tmp_path):
    # Their objects are made while the engine checks their bytes: a failure making them stops
    # the check and wins over a damaged tensor, as when they were made before it.
    torch = pytest.importorskip("torch")
    path = tmp_path / "model.zelk"
    zelkio.save(path, {f"row{i}": ROWS[i] for i in range(64)}, compress=False, checksum="crc32")
    damage_payload(path, "row40", 10)
    made = []

    def from_dlpack(capsule):
        if len(made) == 3:
            raise RuntimeError("no fourth tensor")
        made.append(torch.utils.dlpack.from_dlpack(capsule))
        return made[-1]

    prototypes = {"F32": torch.empty(0)}
    with ZelkFile(path) as file:
        with pytest.raises(RuntimeError, match="^no fourth tensor$"):
            file.read_tensors(None, prototypes, from_dlpack, workers=2, mapped=True)
        with pytest.raises(ChecksumError, match=f"^{path}: tensor row40 payload checksum mismatch$"):
            file.read_tensors(None, prototypes, torch.utils.dlpack.from_dlpack, workers=2, mapped=True)
