import hashlib
import os
import struct
import zlib

import pytest
from kv_builder import entry, int_pair, kv_file, text_pair

from zelkio import cpp

CRC32, SHA256 = 1, 2


@pytest.fixture
def write(tmp_path):
    """Writes a cache with write_kv_file and returns the file's bytes."""

    def run(entries, metadata=None, alignment=32, name="cache.zkv"):
        path = tmp_path / name
        cpp.write_kv_file(str(path), entries, {} if metadata is None else metadata, alignment)
        return path.read_bytes()

    return run


def test_golden_bytes(write):
    entries = [
        dict(
            name="k",
            logical_dtype="F16",
            data=b"\x01\x02\x03\x04",
            shape=[2],
            checksum_type=0,
            layer_id=7,
            kv_role=1,
            sequence_id=2**32,
            token_start=16,
            token_count=2,
            flags=2,
            shuffle_elem_size=2,
        ),
        dict(logical_dtype="U8", data=b"xyz", shape=[1, 3], logical_nbytes=99, checksum_type=CRC32),
    ]
    expected = kv_file(
        [
            entry(
                "k",
                "F16",
                (2,),
                0,
                4,
                checksum_type=0,
                layer_id=7,
                kv_role=1,
                sequence_id=2**32,
                token_start=16,
                token_count=2,
                flags=2,
                shuffle_elem_size=2,
            ),
            entry(
                "kv.1",
                "U8",
                (1, 3),
                4,
                99,
                stored_nbytes=3,
                checksum_type=CRC32,
                checksum=struct.pack("<I", zlib.crc32(b"xyz")) + bytes(28),
            ),
        ],
        [text_pair("model", "m"), int_pair("big", 2**40)],
        b"\x01\x02\x03\x04xyz",
    )
    assert write(entries, {"model": "m", "big": 2**40}) == expected


def test_defaults_names_offsets_and_checksums(write, parse_kv, tmp_path):
    entries = [
        dict(logical_dtype="F16", data=bytes(10), shape=[5]),
        dict(name="named", logical_dtype="F16", data=b"", shape=[0]),
        dict(logical_dtype="F16", data=bytes(range(6)), shape=[3]),
    ]
    parsed = parse_kv(write(entries))["entries"]
    assert [e["name"] for e in parsed] == ["kv.0", "named", "kv.2"]
    assert [e["payload_offset"] for e in parsed] == [0, 10, 10]
    assert [(e["logical_nbytes"], e["stored_nbytes"]) for e in parsed] == [(10, 10), (0, 0), (6, 6)]
    assert [e["checksum_type"] for e in parsed] == [SHA256] * 3
    assert parsed[1]["checksum"] == hashlib.sha256(b"").digest()
    assert parsed[2]["checksum"] == hashlib.sha256(bytes(range(6))).digest()


def test_padding_follows_the_alignment(write):
    empty = write([], {"a": "b"})
    assert len(empty) == 64 and empty[46:] == bytes(18)
    assert len(write([], {"a": "b", "general.alignment": 1}, alignment=1)) == 24 + 22 + 33  # no padding
    raw = write([dict(logical_dtype="U8", data=b"abc", shape=[3])], {"general.alignment": 4096}, alignment=4096)
    assert len(raw) == 4096 + 3 and raw[-3:] == b"abc"


@pytest.mark.parametrize(
    "metadata, alignment, recorded",
    [({}, 64, 32), ({"general.alignment": 64}, 32, 64), ({"general.alignment": 4096}, 64, 4096)],
)
def test_alignment_must_be_the_one_readers_use(tmp_path, metadata, alignment, recorded):
    path = tmp_path / "c.zkv"
    with pytest.raises(RuntimeError) as error:
        cpp.write_kv_file(str(path), [], metadata, alignment)
    assert str(error.value) == f"ZELKKV alignment {alignment} differs from general.alignment {recorded}"
    assert not path.exists()


def test_alignment_zero_fails_before_entries_are_iterated(tmp_path):
    taken = []

    def entries():
        taken.append(1)
        yield dict(logical_dtype="U8", data=b"", shape=[])

    with pytest.raises(RuntimeError) as error:
        cpp.write_kv_file(str(tmp_path / "c.zkv"), entries(), {}, 0)
    assert str(error.value) == "ZELKKV alignment must be non-zero" and taken == []


def test_entries_from_a_generator(write, parse_kv):
    raw = write(dict(logical_dtype="U8", data=bytes([i]), shape=[1], layer_id=i) for i in range(3))
    assert [e["layer_id"] for e in parse_kv(raw)["entries"]] == [0, 1, 2]


def test_given_checksums(write, parse_kv):
    data = b"payload"
    entries = [
        dict(logical_dtype="U8", data=data, shape=[7], checksum_type=CRC32, checksum=bytes(32)),
        dict(logical_dtype="U8", data=data, shape=[7], checksum_type=SHA256, checksum=b"\xab" * 32),
        dict(logical_dtype="U8", data=data, shape=[7], checksum_type=0),
    ]
    assert [e["checksum"] for e in parse_kv(write(entries))["entries"]] == [bytes(32), b"\xab" * 32, bytes(32)]


GOOD = dict(logical_dtype="U8", data=b"abcd", shape=[4])
WRITE_FAILURES = [
    ("stored-larger", dict(GOOD, stored_nbytes=5), RuntimeError, "ZELKKV stored_nbytes must match data length"),
    ("short-checksum", dict(GOOD, checksum=bytes(31)), RuntimeError, "ZELKKV checksum must be exactly 32 bytes"),
    (
        "checksum-less-field",
        dict(GOOD, checksum_type=0, checksum=b"\x01" + bytes(31)),
        RuntimeError,
        "{path}: checksum-less ZELKKV entry must use a zero checksum field",
    ),
    (
        "crc32-field",
        dict(GOOD, checksum_type=1, checksum=bytes(31) + b"\x01"),
        RuntimeError,
        "{path}: CRC32 ZELKKV entry checksum must use only the first 4 bytes",
    ),
    (
        "given-unknown-type",
        dict(GOOD, checksum_type=5, checksum=bytes(32)),
        RuntimeError,
        "{path}: ZELKKV entry uses unknown checksum type",
    ),
    ("computed-unknown-type", dict(GOOD, checksum_type=5), RuntimeError, "unsupported ZELKKV checksum type"),
    ("no-data", {k: v for k, v in GOOD.items() if k != "data"}, KeyError, "'data'"),
    ("no-dtype", {k: v for k, v in GOOD.items() if k != "logical_dtype"}, KeyError, "'logical_dtype'"),
    ("no-shape", {k: v for k, v in GOOD.items() if k != "shape"}, KeyError, "'shape'"),
    ("layer-too-wide", dict(GOOD, layer_id=2**32), RuntimeError, "Unable to cast"),
    ("negative-dim", dict(GOOD, shape=[-1]), RuntimeError, "Unable to cast"),
    ("float-flags", dict(GOOD, flags=1.0), RuntimeError, "Unable to cast"),
    # step order: the stored size is checked before the checksum type is converted
    (
        "stored-before-type",
        dict(GOOD, stored_nbytes=3, checksum_type=1.5),
        RuntimeError,
        "ZELKKV stored_nbytes must match data length",
    ),
    # ... and the checksum before the coordinates
    (
        "checksum-before-layer",
        dict(GOOD, checksum=b"", layer_id=-1),
        RuntimeError,
        "ZELKKV checksum must be exactly 32 bytes",
    ),
]


@pytest.mark.parametrize(
    "bad, error_type, message", [c[1:] for c in WRITE_FAILURES], ids=[c[0] for c in WRITE_FAILURES]
)
def test_entry_failures_leave_an_existing_file_untouched(tmp_path, bad, error_type, message):
    path = tmp_path / "c.zkv"
    path.write_bytes(b"old contents")
    with pytest.raises(error_type) as error:
        cpp.write_kv_file(str(path), [GOOD, bad], {}, 32)
    assert str(error.value).startswith(message.format(path=path))
    assert path.read_bytes() == b"old contents"


def test_wide_ids_and_free_logical_size(write, parse_kv):
    (parsed,) = parse_kv(write([dict(GOOD, sequence_id=2**32, token_start=2**63, logical_nbytes=2**64 - 1)]))["entries"]
    assert (parsed["sequence_id"], parsed["token_start"], parsed["logical_nbytes"]) == (2**32, 2**63, 2**64 - 1)


def test_failures_surface_in_step_order(tmp_path):
    path = str(tmp_path / "c.zkv")

    def failing_entries():
        yield dict(GOOD, stored_nbytes=99)
        raise ValueError("from the iterable")

    with pytest.raises(ValueError, match="from the iterable"):
        cpp.write_kv_file(path, failing_entries(), {"bad": 1.5}, 32)
    with pytest.raises(RuntimeError, match="^unsupported ZELKKV metadata value type$"):
        cpp.write_kv_file(path, [dict(GOOD, stored_nbytes=99)], {"bad": 1.5}, 32)
    with pytest.raises(TypeError):
        cpp.write_kv_file(path, 5, {}, 32)


def test_open_failure(tmp_path):
    path = tmp_path / "missing" / "c.zkv"
    with pytest.raises(RuntimeError) as error:
        cpp.write_kv_file(str(path), [GOOD], {}, 32)
    assert str(error.value) == f"{path}: failed to open ZELKKV file for writing"


@pytest.mark.parametrize("existing", [b"the cache before", None], ids=["over a cache", "new file"])
def test_a_failed_write_leaves_the_old_cache_whole(run_python, tmp_path, existing):
    path = tmp_path / "c.zkv"
    if existing is not None:
        path.write_bytes(existing)
    done = run_python(f"""
        import resource, signal
        from zelkio import cpp
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        try:
            cpp.write_kv_file({str(path)!r}, [dict(logical_dtype="U8", data=bytes(1000), shape=[1000])], {{}}, 32)
        except RuntimeError as error:
            print(error)
    """)
    assert done.stdout == f"{path}: failed to write ZELKKV file: File too large\n", done.stderr
    assert [file.name for file in tmp_path.iterdir()] == ([path.name] if existing else [])
    if existing is not None:
        assert path.read_bytes() == existing


def test_a_written_cache_replaces_the_old_one_with_mode_0644(tmp_path):
    path = tmp_path / "c.zkv"
    path.write_bytes(b"x" * 10_000)
    old_umask = os.umask(0o022)
    try:
        cpp.write_kv_file(str(path), [GOOD], {}, 32)
    finally:
        os.umask(old_umask)
    with open(path, "rb") as file:
        assert cpp.parse_kv_fd(file.fileno(), str(path), path.stat().st_size)["entries"]
    assert path.stat().st_mode & 0o777 == 0o644
    assert [file.name for file in tmp_path.iterdir()] == [path.name]
