import hashlib
import re

import pytest
from zelk_builder import (
    ARRAY,
    BOOL,
    INT8,
    PATH,
    SEGMENT_FIELDS,
    STRING,
    UINT8,
    UINT32,
    chunk,
    container,
    directory_keys,
    int_pair,
    moe,
    pair,
    segment,
    tensor,
    text_pair,
    u32,
    u64,
    with_overlay,
)

from zelkio.errors import FormatError
from zelkio.file import ZelkFile

U64_MAX = 2**64 - 1
ZERO = bytes(32)
NO_OVERLAY = {
    "present": False,
    "generation": 0,
    "overlay_offset": 0,
    "overlay_size": 0,
    "base_size": 0,
    "checksum": b"",
}
CAST_ERROR = "Unable to cast Python instance of type <class '{}'> to C++ type"


def record(
    name,
    index,
    dtype,
    shape,
    offset,
    logical,
    stored=None,
    flags=0,
    codec=0,
    shuffle=0,
    checksum_type=0,
    checksum=ZERO,
    storage="raw_dense",
    chunks=(),
):
    return (
        name,
        index,
        dtype,
        shape,
        offset,
        logical,
        logical if stored is None else stored,
        flags,
        codec,
        shuffle,
        checksum_type,
        checksum,
        storage,
        list(chunks),
    )


def one_tensor(data=bytes(8), metadata=(), **fields):
    """A container with tensor w (F32, shape [2]) at offset 0, fields as given."""
    return container([tensor("w", [2], "F32", 0, **fields)], list(metadata), data=data)


def chunked(chunks, logical=8, shuffle=None, extra_metadata=(), data=bytes(32)):
    """Tensor c (U8 [logical], chunked_raw_dense) with the given chunk records."""
    return container(
        [tensor("c", [logical], "U8", 0, storage_format="chunked_raw_dense", shuffle=shuffle)],
        directory_keys(chunks=len(chunks)) + list(extra_metadata),
        b"".join(chunks),
        data,
    )


def with_segments(segments, tensors=1, data=bytes(64)):
    return container(
        [tensor(f"t{i}", [1], "U8", i) for i in range(tensors)],
        directory_keys(segments=len(segments)),
        b"".join(segments),
        data,
    )


def with_moe(experts, segments=(), n_experts=None):
    metadata = directory_keys(segments=len(segments) or None, moe=len(experts))
    if n_experts is not None:
        metadata.append(int_pair("zelk.moe.n_experts", n_experts))
    return container(
        [tensor("e0", [1], "U8", 0), tensor("e1", [1], "U8", 1)],
        metadata,
        b"".join(segments) + b"".join(experts),
        bytes(2),
    )


def test_smallest_container(parse):
    assert parse(container()) == {
        "version": 1,
        "metadata": {},
        "tensor_records": [],
        "segments": [],
        "moe_experts": [],
        "header_length": 32,
        "payload_end": 32,
        "footer_overlay": NO_OVERLAY,
    }


def test_result_describes_every_directory(parse):
    crc = bytes([0x26, 0x39, 0xF4, 0xCB]) + bytes(28)
    sha = hashlib.sha256(b"x").digest()
    tensors = [
        tensor("w", [2, 3], "BF16", 0, checksum_type=1, checksum=crc),
        tensor("z", [4], "F32", 12, stored_nbytes=5, flags=1, codec=1, checksum_type=2, checksum=sha),
        tensor("c", [8], "U8", 99, storage_format="chunked_raw_dense", stored_nbytes=0, flags=2, shuffle=2),
        tensor("s", [], "F64", 0, storage_format="sparse", stored_nbytes=0),
    ]
    chunks = [chunk(2, 1, 4, 4, 21, 4, flags=2), chunk(2, 0, 0, 4, 17, 3, codec=1, flags=3)]
    segments = [
        segment(
            segment_id=9,
            kind=1,
            priority=2,
            flags=7,
            layer_start=1,
            layer_end=2,
            expert_start=3,
            expert_end=3,
            payload_offset=0,
            payload_size=25,
            first_tensor_id=0,
            tensor_count=4,
            prefetch_group=5,
            device_hint=6,
            cache_policy=8,
        )
    ]
    experts = [moe(tensor_id=2, layer_id=1, expert_id=3, expert_role=4, segment_id=9, prefetch_group=5, cache_policy=6)]
    metadata = [text_pair("name", "demo")] + directory_keys(chunks=2, segments=1, moe=1)
    data = container(tensors, metadata, b"".join(chunks + segments + experts), bytes(25))
    result = parse(data)
    assert list(result) == [
        "version",
        "metadata",
        "tensor_records",
        "segments",
        "moe_experts",
        "header_length",
        "payload_end",
        "footer_overlay",
    ]
    assert result["metadata"]["name"] == "demo"
    assert result["tensor_records"] == [
        record("w", 0, "BF16", [2, 3], 0, 12, checksum_type=1, checksum=crc),
        record("z", 1, "F32", [4], 12, 16, 5, flags=1, codec=1, checksum_type=2, checksum=sha),
        record(
            "c",
            2,
            "U8",
            [8],
            99,
            8,
            0,
            flags=2,
            shuffle=2,
            storage="chunked_raw_dense",
            chunks=[(2, 0, 0, 4, 17, 3, 1, 3, 0, ZERO), (2, 1, 4, 4, 21, 4, 0, 2, 0, ZERO)],
        ),
        record("s", 3, "F64", [], 0, 8, 0, storage="sparse"),
    ]
    assert result["segments"] == [
        {
            "segment_id": 9,
            "kind": 1,
            "priority": 2,
            "flags": 7,
            "layer_start": 1,
            "layer_end": 2,
            "expert_start": 3,
            "expert_end": 3,
            "payload_offset": 0,
            "payload_size": 25,
            "first_tensor_id": 0,
            "tensor_count": 4,
            "prefetch_group": 5,
            "device_hint": 6,
            "cache_policy": 8,
        }
    ]
    assert list(result["segments"][0]) == list(SEGMENT_FIELDS)
    assert result["moe_experts"] == [
        {
            "tensor_id": 2,
            "tensor_name": "c",
            "layer_id": 1,
            "expert_id": 3,
            "expert_role": 4,
            "segment_id": 9,
            "prefetch_group": 5,
            "cache_policy": 6,
        }
    ]
    assert list(result["moe_experts"][0]) == [
        "tensor_id",
        "tensor_name",
        "layer_id",
        "expert_id",
        "expert_role",
        "segment_id",
        "prefetch_group",
        "cache_policy",
    ]
    assert result["payload_end"] == len(data)
    assert result["header_length"] == len(data) - 25


def test_metadata_values_keep_their_types(parse):
    pairs = [
        pair("u8", UINT8, 255),
        pair("i8", INT8, -128),
        pair("f32", 8, 0.1),
        pair("f64", 9, -2.5),
        pair("flag", BOOL, 7),
        pair("off", BOOL, 0),
        pair("i64", 7, -(2**63)),
        pair("u64", 6, U64_MAX),
        pair("text", STRING, "héllo"),
        pair("nested", ARRAY, (ARRAY, [(UINT8, [1, 2, 3]), (STRING, ["a"]), (ARRAY, [(INT8, [-1])])])),
        pair("empty_unknown", ARRAY, (13, [])),
    ]
    metadata = parse(container(metadata=pairs))["metadata"]
    assert metadata == {
        "u8": 255,
        "i8": -128,
        "f32": 0.10000000149011612,
        "f64": -2.5,
        "flag": True,
        "off": False,
        "i64": -(2**63),
        "u64": U64_MAX,
        "text": "héllo",
        "nested": [[1, 2, 3], ["a"], [[-1]]],
        "empty_unknown": [],
    }
    assert list(metadata)[:3] == ["u8", "i8", "f32"]
    assert type(metadata["flag"]) is bool


def test_deeply_nested_arrays_need_no_recursion(parse):
    depth = 100_000
    value = u32(ARRAY) + u64(1)
    blob = value * (depth - 1) + u32(UINT8) + u64(1) + b"\x07"
    data = container(metadata=[u64(4) + b"deep" + u32(ARRAY) + blob])
    nested = parse(data)["metadata"]["deep"]
    for _ in range(depth - 1):
        (nested,) = nested
    assert nested == [7]


def test_optional_fields_holding_defaults_read_like_absent_ones(parse):
    plain = parse(one_tensor())["tensor_records"]
    explicit = parse(
        one_tensor(storage_format="raw_dense", stored_nbytes=8, flags=0, codec=0, shuffle=0, checksum_type=0)
    )["tensor_records"]
    assert plain == explicit == [record("w", 0, "F32", [2], 0, 8)]


def test_overlay_replaces_in_place_and_appends_new_keys(parse):
    base = container(metadata=[text_pair("a", "1"), text_pair("b", "2")])
    result = parse(with_overlay(base, [text_pair("new", "n"), text_pair("a", "A")], generation=5))
    assert result["metadata"] == {"a": "A", "b": "2", "new": "n"}
    assert list(result["metadata"]) == ["a", "b", "new"]
    block = b"ZLTF" + u64(2) + text_pair("new", "n") + text_pair("a", "A")
    assert result["footer_overlay"] == {
        "present": True,
        "generation": 5,
        "overlay_offset": len(base),
        "overlay_size": len(block),
        "base_size": len(base),
        "checksum": hashlib.sha256(block).digest(),
    }
    assert result["payload_end"] == len(base)


def test_only_the_last_overlay_counts(parse):
    base = container(metadata=[text_pair("a", "1")])
    first = with_overlay(base, [text_pair("note", "x")], generation=1)
    second = with_overlay(first, [int_pair("other", 1)], generation=7, base_size=len(base))
    result = parse(second)
    assert result["metadata"] == {"a": "1", "other": 1}
    assert result["footer_overlay"]["overlay_offset"] == len(first)
    assert result["footer_overlay"]["base_size"] == result["payload_end"] == len(base)


def test_empty_overlay_block_changes_nothing(parse):
    base = container(metadata=[text_pair("a", "1")])
    result = parse(with_overlay(base, []))
    assert result["footer_overlay"]["overlay_size"] == 12
    assert result["metadata"] == {"a": "1"}


@pytest.mark.parametrize(
    "data, check",
    [
        pytest.param(container(data=bytes(100)), lambda r: r["payload_end"] == 132, id="data-without-tensors"),
        pytest.param(
            container([tensor("a", [10], "U8", 0), tensor("b", [10], "U8", 10)], data=bytes(20)),
            lambda r: len(r["tensor_records"]) == 2,
            id="adjacent-ranges-end-at-room",
        ),
        pytest.param(container([tensor("z", [0], "U8", U64_MAX)]), lambda r: True, id="empty-tensor-not-range-checked"),
        pytest.param(chunked([], logical=0), lambda r: r["tensor_records"][0][13] == [], id="chunked-empty-no-chunks"),
        pytest.param(
            container(
                [tensor("c", [8], "U8", U64_MAX - 9, storage_format="chunked_raw_dense")],
                directory_keys(chunks=1),
                chunk(0, 0, 0, 8, 0, 8),
                bytes(8),
            ),
            lambda r: True,
            id="chunked-own-range-not-checked",
        ),
        pytest.param(
            container([tensor("odd", [1], "U8", 0, stored_nbytes=3, storage_format="custom")], data=bytes(3)),
            lambda r: r["tensor_records"][0][6] == 3,
            id="other-format-any-stored-size",
        ),
        pytest.param(
            with_segments(
                [
                    segment(segment_id=1, payload_size=64),
                    segment(segment_id=2, payload_offset=10, payload_size=5, layer_start=3, layer_end=3),
                    segment(segment_id=3, payload_offset=U64_MAX, first_tensor_id=1),
                ]
            ),
            lambda r: len(r["segments"]) == 3,
            id="segments-overlap-and-empty",
        ),
        pytest.param(
            with_moe([moe(tensor_id=0, segment_id=7), moe(tensor_id=1, segment_id=0xFFFFFFFF)]),
            lambda r: [e["segment_id"] for e in r["moe_experts"]] == [7, 0xFFFFFFFF],
            id="moe-no-segments",
        ),
        pytest.param(with_moe([moe(tensor_id=0, expert_id=7)], n_experts=8), lambda r: True, id="moe-below-bound"),
        pytest.param(
            container(metadata=[pair("general.alignment", UINT32, 4096)], alignment=4096),
            lambda r: r["header_length"] == 4096,
            id="alignment-4096",
        ),
        pytest.param(
            container(metadata=[pair("general.alignment", BOOL, 1)], alignment=1),
            lambda r: r["header_length"] == 24 + 30,
            id="alignment-from-bool",
        ),
        pytest.param(
            container(metadata=[text_pair("zelk.chunk_directory.format", "v2")]),
            lambda r: True,
            id="format-key-alone-ignored",
        ),
        pytest.param(
            container([tensor("W", [1], "U8", 0), tensor("w", [1], "U8", 1)], data=bytes(2)),
            lambda r: True,
            id="names-differ-in-case",
        ),
    ],
)
def test_valid_containers(parse, data, check):
    assert check(parse(data))


def test_size_argument_bounds_the_parse(parse):
    data = container(data=bytes(8))
    assert parse(data, size=32)["payload_end"] == 32
    if parse.source != "buffer":
        with pytest.raises(RuntimeError, match=f"^{PATH}: failed to read ZELK metadata$"):
            parse(container(metadata_count=1), size=1000)


BAD = [
    # (id, bytes, message; a bare message carries no path)
    ("eof-header", container()[:20], "{p}: unexpected EOF while parsing ZELK metadata"),
    ("size-24", container()[:24], "{p}: metadata extends beyond file size"),
    ("magic-before-version", container(magic=b"ZELX", version=2), "{p}: invalid ZELK magic"),
    ("version-2", container(version=2), "{p}: unsupported ZELK format version; regenerate the artifact"),
    ("metadata-count-lies", container(metadata_count=U64_MAX), "{p}: unexpected EOF while parsing ZELK metadata"),
    ("key-length-huge", container(metadata=[u64(U64_MAX)]), "{p}: unexpected EOF while parsing ZELK metadata"),
    (
        "array-count-huge",
        container(metadata=[u64(1) + b"a" + u32(ARRAY) + u32(UINT32) + u64(U64_MAX)]),
        "{p}: unexpected EOF while parsing ZELK metadata",
    ),
    ("tensor-count-lies", container(tensor_count=2**40), "{p}: unexpected EOF while parsing ZELK metadata"),
    (
        "ndim-lies",
        container([u32(1) + b"w" + u32(0) + u32(0xFFFFFFFF)]),
        "{p}: unexpected EOF while parsing ZELK metadata",
    ),
    ("duplicate-key", container(metadata=[text_pair("k", "1"), int_pair("k", 2)]), "{p}: duplicate metadata key: k"),
    ("unknown-tag", container(metadata=[u64(1) + b"k" + u32(13)]), "{p}: unknown ZELK metadata value type"),
    (
        "unknown-element-tag",
        container(metadata=[u64(1) + b"k" + u32(ARRAY) + u32(13) + u64(1) + bytes(8)]),
        "{p}: unknown ZELK metadata value type",
    ),
    (
        "chunk-format-missing",
        container(metadata=[int_pair("zelk.chunk_directory.count", 0)]),
        "{p}: chunk directory requires zelk.chunk_directory.format=v1",
    ),
    (
        "chunk-format-upper",
        container(metadata=[int_pair("zelk.chunk_directory.count", 0), text_pair("zelk.chunk_directory.format", "V1")]),
        "{p}: chunk directory requires zelk.chunk_directory.format=v1",
    ),
    (
        "chunk-format-blank",
        container(
            metadata=[int_pair("zelk.chunk_directory.count", 0), text_pair("zelk.chunk_directory.format", "v1 ")]
        ),
        "{p}: chunk directory requires zelk.chunk_directory.format=v1",
    ),
    (
        "segment-format-missing",
        container(metadata=[int_pair("zelk.segment_directory.count", 0)]),
        "{p}: segment directory requires zelk.segment_directory.format=v1",
    ),
    (
        "moe-format-missing",
        container(metadata=[int_pair("zelk.moe.expert_table.count", 0)]),
        "{p}: MoE expert table requires zelk.moe.expert_table.format=v1",
    ),
    (
        "duplicate-name",
        container([tensor("w", [1], "U8", 0), tensor("w", [1], "U8", 1)], data=bytes(2)),
        "{p}: duplicate tensor name: w",
    ),
    # A duplicate name is the first fault even when a later field of its record, or a later
    # record, fails too.
    (
        "duplicate-name-then-bad-flags",
        container([tensor("w", [1], "U8", 0), tensor("w", [1], "U8", 1, directory_flags=64)], data=bytes(2)),
        "{p}: duplicate tensor name: w",
    ),
    (
        "duplicate-name-then-bad-record",
        container(
            [tensor("w", [1], "U8", 0), tensor("v", [1], "U8", 1), tensor("w", [1], "U8", 2), tensor("x", [1], "bf16")],
            data=bytes(3),
        ),
        "{p}: duplicate tensor name: w",
    ),
    (
        "duplicate-name-then-eof",
        container([tensor("w", [1], "U8", 0), tensor("w", [1], "U8", 1)], tensor_count=3, data=bytes(2)),
        "{p}: duplicate tensor name: w",
    ),
    (
        "directory-flags-64",
        container([tensor("w", [], "F32", 0, directory_flags=64)]),
        "{p}: tensor w has unknown directory flags",
    ),
    ("unknown-dtype", container([tensor("w", [1], "bf16", 0)]), "ZELK tensor uses unknown dtype: bf16"),
    ("element-count-overflow", container([tensor("w", [2**63, 4], "U8", 0)]), "ZELK tensor element count overflows"),
    ("byte-size-overflow", container([tensor("w", [2**63], "I16", 0)]), "ZELK tensor byte size overflows"),
    (
        "checksumless-nonzero",
        one_tensor(checksum_type=0, checksum=b"\x01" + bytes(31)),
        "{p}: checksum-less tensor w must use a zero checksum field",
    ),
    (
        "crc32-wide",
        one_tensor(checksum_type=1, checksum=bytes(31) + b"\x01"),
        "{p}: CRC32 tensor w checksum must use only the first 4 bytes",
    ),
    ("checksum-type-3", one_tensor(checksum_type=3), "{p}: tensor w uses unknown checksum type"),
    ("tensor-flags-4", one_tensor(flags=4), "{p}: tensor w has unknown tensor flags"),
    ("codec-2-before-flags", one_tensor(flags=0, codec=2), "{p}: tensor w has unknown compression codec"),
    ("empty-storage-format", one_tensor(storage_format=""), "{p}: tensor w has empty dtype or storage format"),
    ("uncompressed-zstd", one_tensor(codec=1), "{p}: uncompressed tensor w has non-NONE codec"),
    ("compressed-none", one_tensor(flags=1, codec=0), "{p}: compressed tensor w has NONE codec"),
    ("raw-dense-size", one_tensor(stored_nbytes=5), "{p}: raw_dense tensor w stored_nbytes != logical_nbytes"),
    ("shuffle-zero", one_tensor(flags=2), "{p}: byte-shuffled tensor w has zero shuffle size"),
    (
        "shuffle-incompatible",
        container([tensor("w", [10], "U8", 0, flags=2, shuffle=4)], data=bytes(10)),
        "{p}: byte-shuffled tensor w has incompatible logical size",
    ),
    ("payload-overflow", container([tensor("w", [2], "F32", U64_MAX - 3)]), "{p}: tensor w payload range overflows"),
    ("chunk-tensor-id", chunked([chunk(1, 0, 0, 8, 0, 8)]), "{p}: chunk record references invalid tensor_id"),
    ("chunk-duplicate", chunked([chunk(0, 0, 0, 4, 0, 4), chunk(0, 0, 4, 4, 4, 4)]), "{p}: duplicate chunk record"),
    ("chunk-reserved", chunked([chunk(0, 0, 0, 8, 0, 8, reserved=1)]), "{p}: chunk record has non-zero reserved field"),
    ("chunk-flags", chunked([chunk(0, 0, 0, 8, 0, 8, flags=4)]), "{p}: chunk record has unknown flags"),
    ("chunk-codec", chunked([chunk(0, 0, 0, 8, 0, 8, codec=2)]), "{p}: chunk record has unknown codec"),
    ("chunk-compressed-none", chunked([chunk(0, 0, 0, 8, 0, 8, flags=1)]), "{p}: compressed chunk has NONE codec"),
    (
        "chunk-uncompressed-zstd",
        chunked([chunk(0, 0, 0, 8, 0, 8, codec=1)]),
        "{p}: uncompressed chunk has non-NONE codec",
    ),
    ("chunk-zero-stored", chunked([chunk(0, 0, 0, 8, 0, 0)]), "{p}: chunk record has zero size"),
    (
        "chunk-on-raw-tensor",
        container([tensor("w", [8], "U8", 0)], directory_keys(chunks=1), chunk(0, 0, 0, 8, 8, 8), bytes(16)),
        "{p}: chunk record attached to non-chunked tensor",
    ),
    ("chunk-beyond-tensor", chunked([chunk(0, 0, 4, 5, 0, 5)]), "{p}: chunk logical range exceeds tensor logical size"),
    (
        "chunk-shuffle",
        chunked([chunk(0, 0, 0, 8, 0, 8, flags=2)], shuffle=3),
        "{p}: byte-shuffled chunk has incompatible shuffle size",
    ),
    ("chunk-payload-overflow", chunked([chunk(0, 0, 0, 8, U64_MAX, 8)]), "{p}: chunk payload range overflows"),
    (
        "chunk-checksum-field",
        chunked([chunk(0, 0, 0, 8, 0, 8, checksum=b"\x01" + bytes(31))]),
        "{p}: checksum-less chunk record must use a zero checksum field",
    ),
    ("chunked-no-chunks", chunked([]), "{p}: chunked_raw_dense tensor has no chunks"),
    (
        "chunk-gap",
        chunked([chunk(0, 0, 0, 4, 0, 4), chunk(0, 1, 5, 3, 4, 3)]),
        "{p}: tensor c has non-contiguous chunk logical ranges",
    ),
    ("chunks-short", chunked([chunk(0, 0, 0, 4, 0, 4)]), "{p}: tensor c chunks do not cover logical tensor bytes"),
    (
        "chunk-overlaps-tensor",
        container(
            [tensor("w", [8], "U8", 0), tensor("c", [8], "U8", 0, storage_format="chunked_raw_dense")],
            directory_keys(chunks=1),
            chunk(1, 0, 0, 8, 4, 8),
            bytes(16),
        ),
        "{p}: tensor payload ranges overlap",
    ),
    ("segment-duplicate", with_segments([segment(segment_id=1), segment(segment_id=1)]), "{p}: duplicate segment_id"),
    ("segment-reserved", with_segments([segment(reserved=1)]), "{p}: segment record has non-zero reserved field"),
    ("segment-layers", with_segments([segment(layer_start=2, layer_end=1)]), "{p}: segment layer range is reversed"),
    (
        "segment-experts",
        with_segments([segment(expert_start=2, expert_end=1)]),
        "{p}: segment expert range is reversed",
    ),
    (
        "segment-first-tensor",
        with_segments([segment(first_tensor_id=2)]),
        "{p}: segment tensor range exceeds tensor directory",
    ),
    (
        "segment-tensor-count",
        with_segments([segment(first_tensor_id=1, tensor_count=1)]),
        "{p}: segment tensor range exceeds tensor directory",
    ),
    (
        "segment-overflow",
        with_segments([segment(payload_offset=U64_MAX, payload_size=1)]),
        "{p}: segment payload range overflows",
    ),
    (
        "segment-beyond-file",
        with_segments([segment(payload_offset=1, payload_size=64)]),
        "{p}: segment payload range exceeds file size",
    ),
    ("moe-reserved", with_moe([moe(reserved=1)]), "{p}: MoE expert record has non-zero reserved field"),
    ("moe-tensor-id", with_moe([moe(tensor_id=2)]), "{p}: MoE expert record references invalid tensor_id"),
    ("moe-duplicate", with_moe([moe(tensor_id=1), moe(tensor_id=1)]), "{p}: duplicate MoE expert tensor_id"),
    ("moe-expert-bound", with_moe([moe(expert_id=8)], n_experts=8), "{p}: MoE expert_id exceeds zelk.moe.n_experts"),
    (
        "moe-unknown-segment",
        with_moe([moe(segment_id=7)], segments=[segment(segment_id=1)]),
        "{p}: MoE expert record references unknown segment_id",
    ),
    (
        "alignment-zero",
        container(metadata=[int_pair("general.alignment", 0)]),
        "{p}: general.alignment must be non-zero",
    ),
    (
        "alignment-zero-before-ranges",
        container([tensor("w", [100], "U8", 0)], [int_pair("general.alignment", 0)]),
        "{p}: general.alignment must be non-zero",
    ),
    (
        "ranges-overlap",
        container([tensor("a", [10], "U8", 0), tensor("b", [1], "U8", 5)], data=bytes(10)),
        "{p}: tensor payload ranges overlap",
    ),
    (
        "range-one-beyond",
        container([tensor("a", [10], "U8", 0), tensor("b", [10], "U8", 10)], data=bytes(19)),
        "{p}: tensor payload range exceeds file size",
    ),
    (
        "directory-faults-first",
        container([tensor("w", [1], "U8", 0, flags=9)], [int_pair("general.alignment", 0)]),
        "{p}: tensor w has unknown tensor flags",
    ),
]


@pytest.mark.parametrize("data, message", [pytest.param(d, m, id=i) for i, d, m in BAD])
def test_faults_report_the_first_failing_check(parse, data, message):
    with pytest.raises(RuntimeError) as failure:
        parse(data)
    assert str(failure.value) == message.format(p=PATH)


@pytest.mark.parametrize(
    "data, type_name, key",
    [
        pytest.param(
            container(metadata=[text_pair("zelk.chunk_directory.count", "1")]),
            "str",
            "zelk.chunk_directory.count",
            id="count-is-text",
        ),
        pytest.param(
            container(metadata=[pair("zelk.segment_directory.count", INT8, -1)]),
            "int",
            "zelk.segment_directory.count",
            id="count-negative",
        ),
        pytest.param(
            container(metadata=[pair("general.alignment", 8, 32.0)]), "float", "general.alignment", id="alignment-float"
        ),
        pytest.param(
            container(
                metadata=[int_pair("zelk.moe.expert_table.count", 0), int_pair("zelk.moe.expert_table.format", 1)]
            ),
            "int",
            "zelk.moe.expert_table.format",
            id="format-not-text",
        ),
        pytest.param(
            container(metadata=[pair("zelk.moe.n_experts", ARRAY, (UINT8, [1]))]),
            "list",
            "zelk.moe.n_experts",
            id="bound-list",
        ),
    ],
)
def test_reserved_values_of_the_wrong_type_fail_naming_file_and_key(parse, data, type_name, key):
    """cpp raises the host's conversion error; the package's reader a FormatError naming the file
    and the key, as every other fault of a file."""
    if parse.source != "native-fd":
        with pytest.raises(RuntimeError, match="^" + re.escape(CAST_ERROR.format(type_name))):
            parse(data)
        return
    wanted = "text" if key.endswith(".format") else "an unsigned integer"
    with pytest.raises(
        FormatError, match=f"^{re.escape(PATH)}: metadata value of {key} has the wrong type \\(not {wanted}\\)$"
    ):
        parse(data)


@pytest.mark.parametrize(
    "data, expected",
    [
        pytest.param(
            container(metadata=[pair(b"k\xff", STRING, "v"), text_pair("k\xff", "dup")]),
            "byte 0xff in position 1",
            id="key-before-later-faults",
        ),
        pytest.param(
            container(metadata=[pair("k", STRING, b"ok\xed\xa0\x80")]), "byte 0xed in position 2", id="surrogate-value"
        ),
        pytest.param(
            container(metadata=[pair("k", ARRAY, (STRING, ["fine", b"\xc0\x80"]))]),
            "byte 0xc0 in position 0",
            id="overlong-array-item",
        ),
        pytest.param(
            container(
                [tensor(b"\xfe", [1], "U8", 0), tensor("b", [1], "U8", 1, storage_format=b"\x80")], data=bytes(2)
            ),
            "byte 0xfe in position 0",
            id="name-at-result-build",
        ),
        pytest.param(
            container([tensor("w", [1], "U8", 0, storage_format=b"raw\xf5")], data=bytes(1)),
            "byte 0xf5 in position 3",
            id="storage-format",
        ),
        pytest.param(
            container(
                [tensor(b"e\xff", [1], "U8", 0)],
                directory_keys(moe=1) + [int_pair("general.alignment", 0)],
                moe(tensor_id=0),
                bytes(1),
            ),
            "byte 0xff in position 1",
            id="moe-name-before-alignment",
        ),
    ],
)
def test_text_that_is_not_utf8_raises_the_host_decoding_error(parse, data, expected):
    with pytest.raises(UnicodeDecodeError, match=expected):
        parse(data)


@pytest.mark.parametrize(
    "name, tail, whole",
    [("w", b"", False), (b"\xff", b"", False), ("w", bytes(20), True)],
    ids=["alone", "before-a-name-that-is-not-utf8", "before-a-torn-amendment-asked-whole"],
)
def test_a_header_digest_mismatch_is_the_open_s_first_fault(tmp_path, name, tail, whole):
    # The digest is checked on another thread while the parse becomes Python objects.
    path = tmp_path / PATH
    base = container([tensor(name, [1], "U8", 0)], data=bytes(1))
    path.write_bytes(with_overlay(base, [text_pair("zelkio.header_sha256", "0" * 64)]) + tail)
    with pytest.raises(FormatError, match=f"^{re.escape(str(path))}: ZELK header digest mismatch"):
        ZelkFile(path, whole=whole, warn=False)


def large_header_file(path, tensors=60_000):
    """A file whose header (about 2.7 MB of records, then padding to 4 KiB) has its right digest
    recorded: the open hashes it while the parse reads it, the padding once the parse is done."""
    names = [f"layer{i:06d}" for i in range(tensors)]
    alignment = [int_pair("general.alignment", 4096)]
    base = container(
        [tensor(name, [1], "U8", i) for i, name in enumerate(names)], alignment, data=bytes(tensors), alignment=4096
    )
    header_length = len(base) - tensors
    digest = hashlib.sha256(base[:header_length]).hexdigest()
    path.write_bytes(with_overlay(base, [text_pair("zelkio.header_sha256", digest)]))
    return header_length


@pytest.mark.parametrize(
    "damage, message",
    [
        (None, None),
        ("first-record", "ZELK header digest mismatch"),
        ("last-record", "ZELK header digest mismatch"),
        ("padding", "ZELK header digest mismatch"),
        ("duplicate-last-name", "duplicate tensor name: layer059998"),
    ],
)
def test_a_large_header_s_digest_covers_every_byte_before_the_data(tmp_path, damage, message):
    path = tmp_path / "large.zelk"
    header_length = large_header_file(path)
    data = bytearray(path.read_bytes())
    if damage == "first-record":
        data[data.index(b"layer000000")] = ord("L")
    elif damage == "last-record":
        data[data.index(b"layer059999") + 5] = ord("X")
    elif damage == "padding":
        assert data[header_length - 1] == 0
        data[header_length - 1] = 1
    elif damage == "duplicate-last-name":  # the parse's fault, while the digest is being taken
        data[data.index(b"layer059999") + 10] = ord("8")
    path.write_bytes(data)
    if message is None:
        with ZelkFile(path) as file:
            assert file.info["header_digest_checked"] and len(file) == 60_000
    else:
        with pytest.raises(FormatError, match=f"^{re.escape(str(path))}: {message}"):
            ZelkFile(path)


def test_tensor_names_are_decoded_only_after_every_check(parse):
    data = container([tensor(b"\xff", [1], "U8", 0)], [int_pair("general.alignment", 0)], data=bytes(1))
    with pytest.raises(RuntimeError, match="general.alignment must be non-zero"):
        parse(data)
