import pytest
from kv_builder import entry, int_pair, kv_file, pair, text_pair, u32, u64

PATH = "c.zkv"
CRC32, SHA256 = 1, 2


def two_entries():
    data = bytes(range(10)) + bytes(range(6))
    entries = [
        entry(
            "k.0",
            "BF16",
            (1, 5),
            0,
            10,
            layer_id=3,
            kv_role=1,
            sequence_id=2**40,
            token_start=7,
            token_count=5,
            checksum_type=CRC32,
            checksum=b"\x01\x02\x03\x04" + bytes(28),
        ),
        entry(
            "v.0",
            "F8_E4M3",
            (),
            10,
            6,
            flags=3,
            codec=1,
            shuffle_elem_size=2,
            checksum_type=SHA256,
            checksum=bytes(range(32)),
            stored_nbytes=6,
        ),
    ]
    return kv_file(entries, [text_pair("model", "m"), int_pair("n", 2)], data), data


def test_parse_returns_every_field_in_order(parse_kv):
    raw, data = two_entries()
    result = parse_kv(raw)
    assert list(result) == ["version", "metadata", "entries", "payload_offset"]
    assert result["version"] == 1 and result["metadata"] == {"model": "m", "n": 2}
    assert result["payload_offset"] == len(raw) - len(data)
    first, second = result["entries"]
    assert list(first) == [
        "entry_id",
        "name",
        "layer_id",
        "kv_role",
        "sequence_id",
        "token_start",
        "token_count",
        "shape",
        "dtype",
        "payload_offset",
        "logical_nbytes",
        "stored_nbytes",
        "flags",
        "codec",
        "shuffle_elem_size",
        "checksum_type",
        "checksum",
    ]
    assert first == dict(
        entry_id=0,
        name="k.0",
        layer_id=3,
        kv_role=1,
        sequence_id=2**40,
        token_start=7,
        token_count=5,
        shape=[1, 5],
        dtype="BF16",
        payload_offset=0,
        logical_nbytes=10,
        stored_nbytes=10,
        flags=0,
        codec=0,
        shuffle_elem_size=0,
        checksum_type=CRC32,
        checksum=b"\x01\x02\x03\x04" + bytes(28),
    )
    assert (second["entry_id"], second["shape"], second["flags"], second["codec"], second["checksum"]) == (
        1,
        [],
        3,
        1,
        bytes(range(32)),
    )


def test_empty_container_and_the_directory_end(parse_kv):
    raw = kv_file([], [text_pair("a", "b")])
    directory_end = 24 + len(text_pair("a", "b"))
    assert len(raw) == 64 and directory_end == 46
    assert parse_kv(raw) == dict(version=1, metadata={"a": "b"}, entries=[], payload_offset=64)
    with pytest.raises(RuntimeError) as error:
        parse_kv(raw, size=63)
    assert str(error.value) == f"{PATH}: ZELKKV directory extends beyond file size"


def test_general_alignment_moves_the_data_section(parse_kv):
    raw = kv_file([entry(logical_nbytes=4)], [int_pair("general.alignment", 4096)], b"abcd", alignment=4096)
    assert parse_kv(raw)["payload_offset"] == 4096
    huge = kv_file([], [int_pair("general.alignment", 2**40)])
    with pytest.raises(RuntimeError, match="ZELKKV directory extends beyond file size$"):
        parse_kv(huge)


@pytest.mark.parametrize(
    "ranges, data_size, message",
    [
        ([(0, 10), (10, 10)], 20, None),
        ([(10, 10), (0, 10)], 20, None),
        ([(5, 10), (5, 10)], 20, "ZELKKV entry payload ranges overlap"),
        ([(0, 10), (9, 2)], 20, "ZELKKV entry payload ranges overlap"),
        ([(0, 20)], 20, None),
        ([(0, 21)], 20, "ZELKKV entry payload range exceeds file size"),
        ([(2**64 - 1, 0), (0, 20)], 20, None),  # empty payloads are not range-checked
        ([(30, 0), (0, 20)], 20, None),
        ([(0, 10), (5, 30)], 20, "ZELKKV entry payload ranges overlap"),  # overlap is found before the size
        ([(0, 30), (35, 1)], 20, "ZELKKV entry payload range exceeds file size"),
    ],
)
def test_payload_ranges(parse_kv, ranges, data_size, message):
    entries = [entry(f"e{i}", payload_offset=offset, logical_nbytes=size) for i, (offset, size) in enumerate(ranges)]
    raw = kv_file(entries, data=bytes(data_size))
    if message is None:
        assert len(parse_kv(raw)["entries"]) == len(ranges)
    else:
        with pytest.raises(RuntimeError) as error:
            parse_kv(raw)
        assert str(error.value) == f"{PATH}: {message}"


def test_file_size_argument_is_the_limit(parse_kv):
    raw = kv_file([entry(logical_nbytes=8)], data=bytes(8))
    with pytest.raises(RuntimeError, match="payload range exceeds file size$"):
        parse_kv(raw, size=len(raw) - 1)
    with pytest.raises(RuntimeError) as error:
        parse_kv(raw, size=40)
    assert str(error.value) == f"{PATH}: unexpected EOF while parsing ZELKKV"


HEADER_CASES = [
    ("magic", kv_file(magic=b"ZLKW", version=2), "invalid ZELKKV magic"),
    ("version", kv_file(version=2), "unsupported ZELKKV version"),
    ("alignment-zero", kv_file([b"garbage"], [int_pair("general.alignment", 0)]), "general.alignment must be non-zero"),
    ("short-header", b"ZLKV\x01\x00", "unexpected EOF while parsing ZELKKV"),
    ("entry-count-lies", kv_file(entry_count=2**63), "unexpected EOF while parsing ZELKKV"),
    ("metadata-count-lies", kv_file(metadata_count=2**64 - 1), "unexpected EOF while parsing ZELKKV"),
    ("ndim-lies", kv_file([entry(shape=(1,), ndim=2**32 - 1)]), "unexpected EOF while parsing ZELKKV"),
    ("name-length-lies", kv_file([u64(2**63) + b"name"]), "unexpected EOF while parsing ZELKKV"),
    ("duplicate-key", kv_file([], [text_pair("k", "a"), text_pair("k", "b")]), "duplicate ZELKKV metadata key: k"),
    ("unknown-tag", kv_file([], [u64(1) + b"k" + u32(13)]), "unknown ZELKKV value type"),
]


@pytest.mark.parametrize("raw, message", [case[1:] for case in HEADER_CASES], ids=[case[0] for case in HEADER_CASES])
def test_header_and_metadata_failures(parse_kv, raw, message):
    with pytest.raises(RuntimeError) as error:
        parse_kv(raw)
    assert str(error.value) == f"{PATH}: {message}"


ENTRY_CASES = [
    ("empty-name", dict(name=""), "ZELKKV entry has empty name or dtype"),
    ("empty-dtype", dict(dtype=""), "ZELKKV entry has empty name or dtype"),
    ("reserved", dict(reserved=1, flags=4), "ZELKKV entry has non-zero reserved field"),
    ("flags", dict(flags=4, codec=9), "ZELKKV entry has unknown flags"),
    ("codec", dict(flags=1, codec=2), "ZELKKV entry has unknown codec"),
    ("compressed-none", dict(flags=1, codec=0), "compressed ZELKKV entry has NONE codec"),
    ("uncompressed-zstd", dict(flags=0, codec=1), "uncompressed ZELKKV entry has non-NONE codec"),
    (
        "shuffle-indivisible",
        dict(flags=2, shuffle_elem_size=3, logical_nbytes=10),
        "byte-shuffled ZELKKV entry has incompatible shuffle size",
    ),
    ("shuffle-zero", dict(flags=2, shuffle_elem_size=0), "byte-shuffled ZELKKV entry has incompatible shuffle size"),
    (
        "range-overflows",
        dict(payload_offset=2**64 - 2, logical_nbytes=4, checksum_type=9),
        "ZELKKV entry payload range overflows",
    ),
    (
        "crc32-field",
        dict(checksum_type=CRC32, checksum=bytes(10) + b"\x01" + bytes(21)),
        "CRC32 ZELKKV entry checksum must use only the first 4 bytes",
    ),
    (
        "checksum-less-field",
        dict(checksum=b"\x01" + bytes(31)),
        "checksum-less ZELKKV entry must use a zero checksum field",
    ),
    ("checksum-type", dict(checksum_type=3), "ZELKKV entry uses unknown checksum type"),
]


@pytest.mark.parametrize("fields, message", [case[1:] for case in ENTRY_CASES], ids=[case[0] for case in ENTRY_CASES])
def test_entry_checks(parse_kv, fields, message):
    # the bad record comes second, after a good one, and the data would fit
    raw = kv_file([entry("good"), entry(**fields)], data=bytes(64))
    with pytest.raises(RuntimeError) as error:
        parse_kv(raw)
    assert str(error.value) == f"{PATH}: {message}"


def test_consistency_left_to_the_decode_is_accepted(parse_kv):
    raw = kv_file(
        [entry(dtype="nonsense", shape=(99,), flags=2, shuffle_elem_size=1, logical_nbytes=8, stored_nbytes=5)],
        data=bytes(5),
    )
    (parsed,) = parse_kv(raw)["entries"]
    assert (parsed["dtype"], parsed["logical_nbytes"], parsed["stored_nbytes"]) == ("nonsense", 8, 5)


def test_text_that_is_not_utf8_raises_the_decoding_error_in_record_order(parse_kv):
    raw = kv_file([entry(name=b"\xff"), entry(flags=4)])
    with pytest.raises(UnicodeDecodeError):
        parse_kv(raw)
    with pytest.raises(UnicodeDecodeError):
        parse_kv(kv_file([entry(dtype=b"F\xc3")]))


def test_alignment_that_is_not_an_unsigned_integer(parse_kv):
    # the binding layer's conversion error, as for any value that does not convert to u64
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'str'>"):
        parse_kv(kv_file([], [text_pair("general.alignment", "32")]))
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>"):
        parse_kv(kv_file([], [pair("general.alignment", 7, -32)]))
