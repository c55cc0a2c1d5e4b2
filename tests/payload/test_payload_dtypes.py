import pytest

U64_MAX = 2**64 - 1

NBYTES_CASES = [
    # (dtype, shape, expected answer)
    ("F32", [], "ok 4"),
    ("F4", [], "ok 1"),
    ("BOOL", [], "ok 1"),
    ("F4", [3], "ok 2"),
    ("F4", [4], "ok 2"),
    ("F4", [0], "ok 0"),
    ("BF16", [3, 5], "ok 30"),
    ("F8_E8M0", [7], "ok 7"),
    ("U64", [2, 3], "ok 48"),
    ("F32", [0, 2**63, 4], "ok 0"),
    ("F32", [2**63, 4, 0], "error ZELK tensor element count overflows"),
    ("I16", [2**63], "error ZELK tensor byte size overflows"),
    ("I16", [2**63 - 1], f"ok {2**64 - 2}"),
    ("F32", [2**62], "error ZELK tensor byte size overflows"),
    ("F64", [2**61 - 1], f"ok {2**64 - 8}"),
    ("U8", [U64_MAX], f"ok {U64_MAX}"),
    ("F4", [U64_MAX], "error ZELK F4 tensor size overflows"),
    ("F4", [U64_MAX - 1], f"ok {2**63 - 1}"),
    ("bf16", [1], "error ZELK tensor uses unknown dtype: bf16"),
    ("F32 ", [1], "error ZELK tensor uses unknown dtype: F32 "),
    ("", [1], "error ZELK tensor uses unknown dtype: "),
    # the count is checked before the dtype
    ("NOPE", [2**40, 2**40], "error ZELK tensor element count overflows"),
]


@pytest.mark.parametrize("dtype, shape, expected", NBYTES_CASES, ids=[f"{c[0]!r}{c[1]}" for c in NBYTES_CASES])
def test_dtype_logical_nbytes(payload_probe, dtype, shape, expected):
    assert payload_probe(["nbytes", dtype, *shape]) == [expected]


def field(**set_bytes):
    data = bytearray(32)
    for index, value in set_bytes.items():
        data[int(index[1:])] = value
    return bytes(data).hex()


CHECKSUM_FIELD_CASES = [
    # (checksum type, field, expected answer)
    (0, field(), "ok"),
    (0, field(b0=1), "error /m/a.bin: checksum-less payload must use a zero checksum field"),
    (1, field(b0=0x26, b1=0x39, b2=0xF4, b3=0xCB), "ok"),
    (1, field(), "ok"),
    (1, field(b31=1), "error /m/a.bin: CRC32 payload checksum must use only the first 4 bytes"),
    (1, field(b4=1), "error /m/a.bin: CRC32 payload checksum must use only the first 4 bytes"),
    (2, "ff" * 32, "ok"),
    (2, field(), "ok"),
    (3, field(), "error /m/a.bin: payload uses unknown checksum type"),
    (2**32 - 1, field(), "error /m/a.bin: payload uses unknown checksum type"),
]


@pytest.mark.parametrize("checksum_type, hex_field, expected", CHECKSUM_FIELD_CASES)
def test_validate_checksum_field(payload_probe, checksum_type, hex_field, expected):
    assert payload_probe(["checksum", checksum_type, hex_field, "/m/a.bin", "payload"]) == [expected]


def test_checksum_field_label_is_inserted_as_given(payload_probe):
    answer = payload_probe(["checksum", 0, field(b9=1), "p", "chunk 7"])
    assert answer == ["error p: checksum-less chunk 7 must use a zero checksum field"]


SHUFFLED = 2
CHUNK_CASES = [
    # (logical_nbytes, tensor shuffle size, chunks as (offset, size, flags), expected message or None)
    (8, 0, [(0, 4, 0), (4, 4, 0)], None),
    (12, 0, [(0, 4, 0), (4, 4, 0)], "chunks do not cover logical tensor bytes"),
    (8, 0, [(4, 4, 0), (0, 4, 0)], "has non-contiguous chunk logical ranges"),
    (8, 0, [(0, 4, 0), (5, 3, 0)], "has non-contiguous chunk logical ranges"),
    (8, 0, [(0, 4, 0), (2, 6, 0)], "has non-contiguous chunk logical ranges"),
    (8, 0, [(1, 7, 0)], "has non-contiguous chunk logical ranges"),
    (8, 0, [(0, 0, 0), (0, 8, 0)], "has zero-sized chunk"),
    (0, 0, [], None),
    (1, 0, [], "chunks do not cover logical tensor bytes"),
    (U64_MAX, 0, [(0, U64_MAX, 0), (U64_MAX, 1, 0)], "chunk logical range overflows"),
    (6, 4, [(0, 6, SHUFFLED)], "chunk has incompatible shuffle size"),
    (6, 0, [(0, 6, SHUFFLED)], "chunk has incompatible shuffle size"),
    (6, 4, [(0, 6, 0)], None),
    (8, 4, [(0, 4, SHUFFLED | 1), (4, 4, SHUFFLED)], None),
    # order of checks: the offset before the size before the shuffle size
    (8, 0, [(3, 0, SHUFFLED)], "has non-contiguous chunk logical ranges"),
    (8, 0, [(0, 0, SHUFFLED)], "has zero-sized chunk"),
]


@pytest.mark.parametrize("nbytes, shuffle, chunks, expected", CHUNK_CASES)
def test_validate_chunk_ranges(payload_probe, nbytes, shuffle, chunks, expected):
    request = ["chunks", nbytes, shuffle, "/m/a.bin", "w"] + [f"{o},{s},{f}" for o, s, f in chunks]
    assert payload_probe(request) == ["ok" if expected is None else f"error /m/a.bin: tensor w {expected}"]
