"""zelkio.save from memory: every metadata type, shuffle and chunks, options and refusals."""

import os
import zlib

import ml_dtypes
import numpy as np
import pytest

import zelkio
from writer_support import append_header_digest, base_container
from zelkio import ChecksumError, cpp, zelk
from zelkio._format import DTYPE_BITS, LAYOUT_KEYS
from zelkio.demo import to_bf16

SMOOTH = np.sin(np.linspace(0, 40, 64 * 1024)).astype(np.float32).reshape(256, 256)
NOISE = np.random.default_rng(7).integers(0, 2**32, 4096, dtype=np.uint32)

EVERY_TYPE = {
    "text": "tiny",
    "flag": False,
    "small": 7,
    "big": 2**64 - 1,
    "negative": -5,
    "very_negative": -(2**63),
    "float": 0.10000000149011612,
    "floats": [1.5, -0.0, float("inf")],
    "ints": [1, 2**40],
    "signed": [-1, 2**31],
    "bools": [True, False],
    "strings": ["a", ""],
    "empty": [],
    "nested": [[1, 2], ["x"], [[True]], []],
}


def typed(value):
    """The value with every leaf's type beside it, so that 1 and True or 1 and 1.0 differ."""
    if isinstance(value, list):
        return [typed(item) for item in value]
    return (type(value).__name__, repr(value))


def test_every_metadata_type_round_trips_through_save_load_and_amend(tmp_path):
    first, second = tmp_path / "a.zelk", tmp_path / "b.zelk"
    zelkio.save(first, {"w": SMOOTH}, EVERY_TYPE)
    zelkio.save(second, *reversed(zelkio.load(first)))
    assert typed(zelkio.load(second)[0]) == typed(EVERY_TYPE)
    assert first.read_bytes() == second.read_bytes()
    zelk.amend(second, {"float": 2.5, "nested": [[-1]]})
    zelk.amend(second, {"extra": -1.0})
    assert typed(zelkio.load(second)[0]) == typed({**EVERY_TYPE, "float": 2.5, "nested": [[-1]], "extra": -1.0})


def self_containing():
    items = []
    items.append(items)
    return items


@pytest.mark.parametrize(
    "metadata, error, message",
    [
        ({"k": None}, TypeError, "ZELK metadata key 'k': values of type NoneType cannot be stored"),
        ({"k": {"a": 1}}, TypeError, "values of type dict cannot be stored"),
        ({"k": b"raw"}, TypeError, "values of type bytes cannot be stored"),
        ({"k": [1, "a"]}, TypeError, "ZELK metadata key 'k': a list mixes int and str items"),
        ({"k": [1.5, 2]}, TypeError, "a list mixes float and int items"),
        ({"k": [None]}, TypeError, "list items of type NoneType cannot be stored"),
        ({"k": 2**64}, ValueError, "ZELK metadata key 'k': ints above 2^64 - 1 cannot be stored"),
        ({"k": -(2**63) - 1}, ValueError, "ints below -2^63 cannot be stored"),
        ({"k": [-1, 2**63]}, ValueError, "a list mixes negative ints and ints above 2^63 - 1"),
        ({"k": self_containing()}, ValueError, "lists nest deeper than 64 levels"),
        ({1: "one"}, TypeError, "ZELK metadata keys must be str, not int"),
    ],
    ids=[
        "none",
        "dict",
        "bytes",
        "mixed",
        "float-int",
        "none-item",
        "too-big",
        "too-small",
        "signed-range",
        "cycle",
        "key",
    ],
)
def test_unstorable_metadata_names_the_key_and_leaves_the_file(tmp_path, metadata, error, message):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"w": SMOOTH})
    before = path.read_bytes()
    with pytest.raises(error) as raised:
        zelkio.save(path, {"w": SMOOTH}, metadata)
    assert message in str(raised.value)
    with pytest.raises(error):
        zelk.amend(path, metadata)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["model.zelk"]


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"shuffle": "sometimes"}, ValueError, "shuffle must be True, 'auto' or None"),
        ({"chunk_bytes": -1}, ValueError, "chunk_bytes must be at least 0"),
        ({"chunk_bytes": 1.5}, TypeError, "chunk_bytes must be an int"),
        ({"level": 99}, ValueError, "level must be in ["),
        ({"workers": 0}, ValueError, "workers must be at least 1"),
        ({"min_ratio": float("nan")}, ValueError, "min_ratio must be a number in (0, 1]"),
        ({"alignment": 0}, ValueError, "alignment must be at least 1"),
    ],
    ids=["shuffle", "chunk-negative", "chunk-float", "level", "workers", "min-ratio-nan", "alignment"],
)
def test_bad_options_name_the_option(tmp_path, options, error, message):
    with pytest.raises(error) as raised:
        zelkio.save(tmp_path / "m.zelk", {"w": SMOOTH}, **options)
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "options",
    [
        {"shuffle": True, "checksum": "sha256"},
        {"shuffle": "auto"},
        {"shuffle": None, "chunk_bytes": 10_000},
        {"shuffle": True, "chunk_bytes": 4096, "checksum": "crc32", "workers": 3},
        {"compress": False, "chunk_bytes": 3000, "checksum": None},
        {"min_ratio": 1.0, "chunk_bytes": 1},
    ],
    ids=["shuffle", "auto", "chunks", "shuffled-chunks", "raw-chunks", "tiny-chunks"],
)
def test_shuffle_and_chunks_round_trip(tmp_path, options):
    path = tmp_path / "m.zelk"
    tensors = {"smooth": SMOOTH, "noise": NOISE, "bytes": np.arange(5000, dtype=np.uint8), "one": np.float32(2)}
    zelkio.save(path, tensors, {"arch": "x"}, **options)
    metadata, loaded = zelkio.load(path)
    assert {key: value for key, value in metadata.items() if key not in LAYOUT_KEYS} == {"arch": "x"}
    for name, expected in tensors.items():
        assert loaded[name].tobytes() == np.asarray(expected).tobytes() and loaded[name].shape == np.shape(expected)
    with zelkio.ZelkFile(path) as file:
        chunk_bytes = options.get("chunk_bytes")
        for record in file.records:
            chunked = chunk_bytes is not None and record.logical_nbytes > chunk_bytes
            assert record.is_chunked == chunked, record.name
            if chunked:
                element = DTYPE_BITS[record.dtype] // 8
                piece = max(element, chunk_bytes // element * element)
                assert len(record.chunks) == -(-record.logical_nbytes // piece), record.name
                assert metadata["zelk.chunk_directory.format"] == "v1"
        smooth = file.record("smooth")
        flags = [chunk.flags for chunk in smooth.chunks] if smooth.is_chunked else [smooth.flags]
        if options.get("shuffle") is True:
            assert all(flag == 3 for flag in flags) and smooth.shuffle_elem_size == 4


@pytest.mark.parametrize("shuffle", [True, None])
def test_a_tensor_large_enough_for_threaded_compression_round_trips_among_small_ones(tmp_path, shuffle):
    # 20 MiB: compressed as one frame on the codec's own threads, while the workers run ahead
    # through the small tensors after it.
    large = (np.arange(5 * 2**20) // 64).astype(np.float32)
    tensors = {"large": large, **{f"small{i}": SMOOTH + i for i in range(20)}}
    path = tmp_path / "m.zelk"
    zelkio.save(path, tensors, shuffle=shuffle, workers=2, checksum="crc32")
    _, loaded = zelkio.load(path)
    assert all(loaded[name].tobytes() == value.tobytes() for name, value in tensors.items())
    with zelkio.ZelkFile(path) as file:
        assert file.record("large").flags == (3 if shuffle else 1)
        assert file.record("large").stored_nbytes < large.nbytes // 2


def test_auto_shuffle_is_kept_only_where_it_helps(tmp_path):
    path = tmp_path / "m.zelk"
    zelkio.save(path, {"smooth": SMOOTH, "text": np.frombuffer(b"abcd" * 4096, np.uint32)}, shuffle="auto")
    with zelkio.ZelkFile(path) as file:
        assert file.record("smooth").flags == 3 and file.record("smooth").shuffle_elem_size == 4
        assert file.record("text").flags == 1 and file.record("text").shuffle_elem_size == 0


@pytest.mark.parametrize("level", [1, 3, 19])
def test_shuffled_weights_compress_smaller_than_plain_and_round_trip(tmp_path, level):
    # bf16 weights drawn like a model's: their shuffled byte planes take the narrowed match search.
    weights = to_bf16(np.random.default_rng(7).standard_normal(1 << 20, dtype=np.float32) * np.float32(0.02))
    sizes = {}
    for shuffle in (True, None):
        path = tmp_path / f"{shuffle}.zelk"
        zelkio.save(path, {"w": weights.view(ml_dtypes.bfloat16)}, shuffle=shuffle, level=level, min_ratio=1.0)
        _, loaded = zelkio.load(path)
        assert loaded["w"].tobytes() == weights.tobytes()
        with zelkio.ZelkFile(path) as file:
            sizes[shuffle] = file.record("w").stored_nbytes
    assert sizes[True] < 0.9 * sizes[None]


def test_chunked_slices_decode_only_the_chunks_they_touch(tmp_path):
    path = tmp_path / "m.zelk"
    row_bytes = SMOOTH.shape[1] * 4
    zelkio.save(path, {"w": SMOOTH}, chunk_bytes=32 * row_bytes, checksum="crc32")
    with zelkio.ZelkFile(path) as file:
        chunks = file.record("w").chunks
        assert len(chunks) == 8
        last = chunks[-1]
        damaged = file.data_start + last.payload_offset
    with open(path, "r+b") as raw:
        raw.seek(damaged)
        raw.write(b"\x00\xff\x00\xff")
    with zelkio.open(path) as f:
        assert np.array_equal(f.get_slice("w")[: 7 * 32], SMOOTH[: 7 * 32])
        assert np.array_equal(f.get_slice("w")[40:90, 3], SMOOTH[40:90, 3])
        with pytest.raises(ChecksumError, match="tensor w chunk 7 checksum mismatch"):
            f.get_slice("w")[-1]


def test_raw_save_matches_the_container_writer_byte_for_byte(tmp_path):
    tensors = {"smooth": SMOOTH, "noise": NOISE, "scalar": np.float64(1.25)}
    ours = tmp_path / "ours.zelk"
    zelkio.save(ours, tensors, {"arch": "x", "n": 3}, compress=False, checksum="crc32")
    source = tmp_path / "source.bin"
    entries, offset = [], 0
    with open(source, "wb") as out:
        for name, array in tensors.items():
            data = np.asarray(array).tobytes()
            out.write(data)
            crc = zlib.crc32(data).to_bytes(4, "little") + bytes(28)
            dtype = {"float32": "F32", "uint32": "U32", "float64": "F64"}[np.asarray(array).dtype.name]
            entries.append(
                {
                    "name": name,
                    "logical_dtype": dtype,
                    "shape": list(np.shape(array)),
                    "payload_offset": offset,
                    "src_filename": str(source),
                    "src_offset": offset,
                    "checksum_type": 1,
                    "checksum": crc,
                }
            )
            offset += len(data)
    theirs = tmp_path / "theirs.zelk"
    cpp.write_file(str(theirs), entries, {"arch": "x", "n": 3}, 32)
    append_header_digest(theirs)
    assert ours.read_bytes() == theirs.read_bytes()


@pytest.mark.unsanitized  # the sanitizer runtime holds freed memory in quarantine
def test_save_holds_a_few_payloads_at_a_time_not_the_model(tmp_path, run_python):
    # 64 tensors of 4 MiB: the save's extra memory must stay near workers x a few payloads.
    result = run_python(f"""
        import numpy as np, zelkio
        tensors = {{f"t{{i}}": np.sin(np.arange(1 << 20, dtype=np.float32) * (i + 1)) for i in range(64)}}
        def kib(field):
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith(field))
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak starts again from here
        before = kib("VmRSS:")
        zelkio.save({str(tmp_path / "m.zelk")!r}, tensors, workers=2, shuffle=True, min_ratio=1.0)
        print(kib("VmHWM:") - before)
    """)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 64 * 1024  # KiB; the tensors alone are 256 MiB


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"compress": False, "checksum": None},
        {"checksum": "sha256", "shuffle": True},
        {"chunk_bytes": 16 << 10, "checksum": "sha256"},
        {"alignment": 4096},
    ],
    ids=["zstd-crc32", "raw", "shuffled-sha256", "chunked", "aligned"],
)
def test_save_ends_with_the_digest_amendment_a_separate_append_writes(tmp_path, options):
    ours, theirs = tmp_path / "ours.zelk", tmp_path / "theirs.zelk"
    zelkio.save(ours, {"smooth": SMOOTH, "noise": NOISE, "empty": np.zeros((0, 3))}, {"arch": "x"}, **options)
    base_container(ours, theirs)
    append_header_digest(theirs)
    assert ours.read_bytes() == theirs.read_bytes()
