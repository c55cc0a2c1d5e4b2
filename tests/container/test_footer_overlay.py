import hashlib

import pytest
from zelk_builder import (
    ARRAY,
    PATH,
    UINT8,
    container,
    directory_keys,
    int_pair,
    moe,
    overlay_block,
    pair,
    tensor,
    text_pair,
    trailer,
    u32,
    u64,
    with_overlay,
)

BASE = container(metadata=[text_pair("name", "base")], data=bytes(40))
PAIRS = [text_pair("note", "x")]
BLOCK = overlay_block(PAIRS)
SHA = hashlib.sha256(BLOCK).digest()
N = len(BASE)
BLOCK_SIZE = len(BLOCK)


def damaged(generation=1, offset=N, size=BLOCK_SIZE, base_size=N, checksum=SHA, block=BLOCK):
    return BASE + block + trailer(generation, offset, size, base_size, checksum)


def flip(data, index):
    return data[:index] + bytes([data[index] ^ 0x40]) + data[index + 1 :]


CASES = [
    ("generation-zero", damaged(generation=0), "{p}: ZELK footer overlay generation must be non-zero"),
    ("base-size-zero", damaged(base_size=0), "{p}: ZELK footer overlay base size is invalid"),
    (
        "base-size-beyond-trailer",
        damaged(base_size=N + len(BLOCK) + 1),
        "{p}: ZELK footer overlay base size is invalid",
    ),
    ("size-zero", damaged(size=0), "{p}: ZELK footer overlay is empty"),
    ("offset-below-base", damaged(offset=N - 1), "{p}: ZELK footer overlay range is invalid"),
    ("block-into-trailer", damaged(size=len(BLOCK) + 1), "{p}: ZELK footer overlay range is invalid"),
    ("offset-huge", damaged(offset=2**64 - 1), "{p}: ZELK footer overlay range is invalid"),
    ("size-huge", damaged(size=2**64 - 1), "{p}: ZELK footer overlay range is invalid"),
    ("base-at-trailer", BASE + trailer(1, N, 1, N, SHA), "{p}: ZELK footer overlay range is invalid"),
    ("block-byte-flipped", flip(damaged(), N + 14), "{p}: ZELK footer overlay checksum mismatch"),
    ("trailer-checksum-flipped", flip(damaged(), len(damaged()) - 1), "{p}: ZELK footer overlay checksum mismatch"),
    (
        "block-magic",
        with_overlay(BASE, PAIRS, block=overlay_block(PAIRS, magic=b"ZLTG")),
        "{p}: invalid ZELK footer overlay magic",
    ),
    (
        "block-short",
        with_overlay(BASE, PAIRS, block=overlay_block(PAIRS, count=2)),
        "{p}: unexpected EOF while parsing ZELK footer overlay",
    ),
    (
        "block-shorter-than-header",
        with_overlay(BASE, PAIRS, block=b"ZLTF\x00"),
        "{p}: unexpected EOF while parsing ZELK footer overlay",
    ),
    (
        "block-duplicate-key",
        with_overlay(BASE, [text_pair("k", "1"), int_pair("k", 2)]),
        "{p}: duplicate footer overlay metadata key: k",
    ),
    ("block-unknown-tag", with_overlay(BASE, [u64(1) + b"k" + u32(13)]), "{p}: unknown ZELK footer overlay value type"),
    (
        "block-unknown-element-tag",
        with_overlay(BASE, [u64(1) + b"k" + u32(ARRAY) + u32(14) + u64(1)]),
        "{p}: unknown ZELK footer overlay value type",
    ),
    (
        "block-trailing-byte",
        with_overlay(BASE, PAIRS, block=BLOCK + b"\x00"),
        "{p}: ZELK footer overlay has trailing bytes",
    ),
    (
        "structural-key",
        with_overlay(BASE, [text_pair("note", "x"), int_pair("general.alignment", 64)]),
        "ZELK footer overlay cannot override structural key: general.alignment",
    ),
    (
        "structural-count-key",
        with_overlay(BASE, [int_pair("zelk.chunk_directory.count", 0)]),
        "ZELK footer overlay cannot override structural key: zelk.chunk_directory.count",
    ),
    ("only-a-trailer", b"ZLTF" + bytes(64), "{p}: ZELK footer overlay generation must be non-zero"),
    ("only-a-trailer-gen-1", b"ZLTF" + u64(1) + bytes(56), "{p}: ZELK footer overlay base size is invalid"),
    ("overlay-before-magic", flip(damaged(generation=0), 0), "{p}: ZELK footer overlay generation must be non-zero"),
    (
        "data-looks-like-trailer",
        container(data=b"ZLTF" + bytes(64)),
        "{p}: ZELK footer overlay generation must be non-zero",
    ),
    (
        "overlay-lowers-expert-bound",
        with_overlay(
            container(
                [tensor("e", [1], "U8", 0)],
                directory_keys(moe=1) + [int_pair("zelk.moe.n_experts", 8)],
                moe(expert_id=5),
                bytes(1),
            ),
            [int_pair("zelk.moe.n_experts", 4)],
        ),
        "{p}: MoE expert_id exceeds zelk.moe.n_experts",
    ),
]


@pytest.mark.parametrize("data, message", [pytest.param(d, m, id=i) for i, d, m in CASES])
def test_damaged_overlays_fail_with_their_message(parse, data, message):
    with pytest.raises(RuntimeError) as failure:
        parse(data)
    assert str(failure.value) == message.format(p=PATH)


def test_overlay_string_that_is_not_utf8_fails_while_the_block_is_read(parse):
    with pytest.raises(UnicodeDecodeError):
        parse(with_overlay(BASE, [pair("k", UINT8, 1), text_pair("s", b"\xff")]))


def test_overlay_hides_everything_from_base_size(parse):
    result = parse(damaged())
    assert result["payload_end"] == N
    assert result["metadata"] == {"name": "base", "note": "x"}
    assert result["footer_overlay"]["checksum"] == SHA


def test_a_torn_trailer_leaves_the_base_readable(parse):
    # An append that stopped inside its trailer: the last 68 bytes are not a trailer.
    torn = damaged()[:-10]
    result = parse(torn)
    assert result["footer_overlay"]["present"] is False
    assert result["metadata"] == {"name": "base"}
