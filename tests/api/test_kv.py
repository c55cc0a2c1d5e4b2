"""zelkio.kv: caches saved from and loaded into arrays, entry by entry."""

import ml_dtypes
import numpy as np
import pytest

from zelkio import ChecksumError, FormatError, cli, cpp, kv
from zelkio.kv import DIGEST_KEY

ENTRIES = [
    {
        "array": np.arange(24, dtype=np.float16).reshape(2, 3, 4),
        "name": "k0",
        "layer_id": 0,
        "kv_role": 0,
        "sequence_id": 7,
        "token_start": 0,
        "token_count": 3,
    },
    {"array": np.ones((2, 5), ml_dtypes.bfloat16), "name": "v0", "layer_id": 0, "kv_role": 1, "token_count": 5},
    {"array": np.zeros(0, np.int32), "layer_id": 2**32 - 1},
]


@pytest.mark.parametrize(
    "options",
    [{}, {"checksum": "crc32", "alignment": 4096}, {"checksum": None}],
    ids=["default", "aligned", "unchecked"],
)
def test_entries_round_trip_with_their_coordinates(tmp_path, options):
    path = tmp_path / "cache.zelkkv"
    kv.save(path, ENTRIES, {"model": "tiny", "scale": 0.125, "ids": [-1, 2**40]}, **options)
    metadata, entries = kv.load(path)
    assert (metadata["model"], metadata["scale"], metadata["ids"]) == ("tiny", 0.125, [-1, 2**40])
    assert metadata.get("general.alignment", 32) == options.get("alignment", 32)
    for got, given in zip(entries, ENTRIES, strict=True):
        assert got["array"].dtype == given["array"].dtype and np.array_equal(got["array"], given["array"])
        assert {key: got[key] for key in given if key != "array"} == {k: v for k, v in given.items() if k != "array"}
    assert entries[2]["name"] == "kv.2"
    with kv.open(path) as reader:
        assert len(reader) == 3 and reader.coordinates(1)["kv_role"] == 1
        assert np.array_equal(reader.get(-3), ENTRIES[0]["array"])
        with pytest.raises(IndexError, match="no entry 3"):
            reader.get(3)
        assert np.array_equal(reader.get(np.int64(1)), ENTRIES[1]["array"])
        with pytest.raises(TypeError, match=f"{path}: an entry is picked by its int index, not str"):
            reader.coordinates("1")


@pytest.mark.parametrize(
    "entries, error, message",
    [
        ([{"name": "x"}], TypeError, "KV entry x: expected a dict with an 'array'"),
        ([{"array": np.zeros(2), "layer": 1}], ValueError, "unknown keys ['layer']"),
        ([{"array": np.zeros(2), "token_start": -1}], ValueError, "token_start must be an int in [0, 2^64)"),
        ([{"array": np.zeros(2), "layer_id": 2**32}], ValueError, "layer_id must be an int in [0, 2^32)"),
        ([{"array": np.zeros(2, np.clongdouble)}], ValueError, "numpy dtype complex256 has no ZELK dtype"),
    ],
    ids=["no-array", "unknown-key", "negative", "too-big", "dtype"],
)
def test_bad_entries_are_named_and_nothing_is_written(tmp_path, entries, error, message):
    with pytest.raises(error) as raised:
        kv.save(tmp_path / "c.zelkkv", entries)
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []


def test_damaged_entry_names_file_and_entry(tmp_path):
    path = tmp_path / "cache.zelkkv"
    kv.save(path, ENTRIES[:1])
    with kv.open(path) as reader:
        start = reader.info["payload_offset"]
    data = bytearray(path.read_bytes())
    data[start] ^= 1
    path.write_bytes(bytes(data))
    with kv.open(path) as reader, pytest.raises(ChecksumError, match=f"^{path}: .*k0"):
        reader.get(0)


def loaded_or_refused(path):
    """kv.load of `path`, or None when it raises one of the errors a damaged file may give."""
    try:
        return kv.load(path)
    except (FormatError, UnicodeDecodeError, ValueError, OverflowError, TypeError):
        return None


def test_every_bit_of_the_directory_is_covered_by_the_digest(tmp_path):
    path = tmp_path / "cache.zelkkv"
    kv.save(path, ENTRIES[:2], {"model": "tiny"})
    pristine = path.read_bytes()
    expected_metadata, expected = kv.load(path)
    with kv.open(path) as reader:
        assert reader.digested and DIGEST_KEY not in reader.metadata()
        data_start = reader.info["payload_offset"]
    silent = []
    for offset in range(data_start):
        for bit in (0, 5):
            damaged = bytearray(pristine)
            damaged[offset] ^= 1 << bit
            path.write_bytes(damaged)
            loaded = loaded_or_refused(path)  # never a MemoryError from a flipped size
            if loaded is not None:
                metadata, entries = loaded
                same = metadata == expected_metadata and all(
                    {k: v for k, v in got.items() if k != "array"} == {k: v for k, v in want.items() if k != "array"}
                    and got["array"].dtype == want["array"].dtype
                    and np.array_equal(got["array"], want["array"])
                    for got, want in zip(entries, expected, strict=True)
                )
                if not same:
                    silent.append((offset, bit))
    assert silent == []


def test_caches_without_a_digest_load_and_verify_says_so(tmp_path, capsys):
    path = tmp_path / "plain.zelkkv"
    cpp.write_kv_file(str(path), [{"logical_dtype": "U8", "data": b"abcd", "shape": [4]}], {"m": 1}, 32)
    metadata, entries = kv.load(path)
    assert metadata == {"m": 1} and entries[0]["array"].tobytes() == b"abcd"
    assert cli.main(["verify", "--quiet", str(path)]) == 0
    assert capsys.readouterr().out.rstrip().endswith("; no directory digest")
    kv.save(path, ENTRIES[:1])
    assert cli.main(["verify", "--quiet", str(path)]) == 0
    assert "no directory digest" not in capsys.readouterr().out
    damaged = bytearray(path.read_bytes())
    damaged[damaged.index(b"k0")] ^= 2  # the entry's name: "i0"
    path.write_bytes(damaged)
    with pytest.raises(FormatError, match="ZELKKV directory digest mismatch"):
        kv.open(path)
    assert cli.main(["verify", str(path)]) == 1
