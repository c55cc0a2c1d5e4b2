import random

import pytest

from payload_support import COMPRESSED, CRC32, SHA256, SHUFFLED
from zelkio import cpp

BASE = 100  # chunk payload offsets count from here, as from a container's data section


@pytest.fixture
def chunked_tensor(payload_file, stored_form):
    """Lays out chunks of `logical` after BASE bytes of filler; returns (fd, path, chunk dicts).
    `layout` lists (logical size, flags, checksum type) per chunk; shuffled chunks use elem size 4."""

    def build(logical, layout, first_chunk_id=5):
        stored_all, chunks, offset = b"", [], 0
        for index, (size, flags, checksum_type) in enumerate(layout):
            stored, field = stored_form(logical[offset : offset + size], flags, 4, checksum_type)
            chunks.append(
                dict(
                    tensor_id=3,
                    chunk_id=first_chunk_id + index,
                    logical_offset=offset,
                    logical_size=size,
                    payload_offset=len(stored_all),
                    stored_size=len(stored),
                    codec=flags & COMPRESSED,
                    flags=flags,
                    checksum_type=checksum_type,
                    checksum=field,
                )
            )
            stored_all += stored
            offset += size
        fd, path = payload_file(b"f" * BASE + stored_all)
        return fd, path, chunks

    return build


LAYOUT = [(4096, 0, CRC32), (8192, COMPRESSED, SHA256), (4000, SHUFFLED, 0), (2048, COMPRESSED | SHUFFLED, CRC32)]


def test_chunks_round_trip(chunked_tensor, host_destination):
    logical = random.Random(7).randbytes(sum(size for size, _, _ in LAYOUT))
    fd, path, chunks = chunked_tensor(logical, LAYOUT)
    destination = host_destination(len(logical))
    cpp.decode_chunks_fd(fd, path, "w", BASE, chunks, len(logical), 4, destination.address, False)
    assert destination.data == logical


def test_failing_chunk_keeps_earlier_chunks_and_leaves_the_rest(chunked_tensor, host_destination):
    logical = random.Random(8).randbytes(3 * 1024)
    fd, path, chunks = chunked_tensor(logical, [(1024, 0, CRC32)] * 3, first_chunk_id=6)
    chunks[1]["checksum"] = bytes(32)
    destination = host_destination(len(logical))
    with pytest.raises(RuntimeError) as error:
        cpp.decode_chunks_fd(fd, path, "w", BASE, chunks, len(logical), 0, destination.address, False)
    assert str(error.value) == f"{path}: tensor w chunk 7 checksum mismatch"
    assert destination.data[:1024] == logical[:1024]
    assert destination.data[1024:] == bytes([destination.SENTINEL]) * 2048


@pytest.mark.parametrize(
    "edit, nbytes, shuffle, message",
    [
        (lambda c: c.reverse(), 2048, 0, "has non-contiguous chunk logical ranges"),
        (lambda c: None, 4096, 0, "chunks do not cover logical tensor bytes"),
        (lambda c: c[1].update(flags=SHUFFLED), 2048, 3, "chunk has incompatible shuffle size"),
        (lambda c: c[0].update(logical_size=0), 2048, 0, "has zero-sized chunk"),
    ],
)
def test_chunk_list_is_validated_before_anything_is_read(host_destination, edit, nbytes, shuffle, message):
    chunks = [
        dict(
            tensor_id=0,
            chunk_id=i,
            logical_offset=1024 * i,
            logical_size=1024,
            payload_offset=0,
            stored_size=1024,
            codec=0,
            flags=0,
            checksum_type=0,
        )
        for i in range(2)
    ]
    edit(chunks)
    destination = host_destination(2048)
    with pytest.raises(RuntimeError) as error:  # fd -1: any read would fail with the read message
        cpp.decode_chunks_fd(-1, "p", "w", 0, chunks, nbytes, shuffle, destination.address, False)
    assert str(error.value) == f"p: tensor w {message}"
    assert destination.untouched()


def test_empty_chunk_list_touches_nothing():
    cpp.decode_chunks_fd(-1, "p", "w", 0, [], 0, 0, 0, False)


def test_absent_checksum_key_means_a_zero_field(chunked_tensor, host_destination):
    logical = b"0123456789abcdef"
    fd, path, chunks = chunked_tensor(logical, [(16, 0, 0)])
    del chunks[0]["checksum"]
    destination = host_destination(16)
    cpp.decode_chunks_fd(fd, path, "w", BASE, chunks, 16, 0, destination.address, False)
    assert destination.data == logical
    chunks[0]["checksum_type"] = CRC32
    with pytest.raises(RuntimeError, match="chunk 5 checksum mismatch$"):
        cpp.decode_chunks_fd(fd, path, "w", BASE, chunks, 16, 0, destination.address, False)


def test_payload_offset_past_the_end_of_the_address_space_fails_to_read(chunked_tensor, host_destination):
    fd, path, chunks = chunked_tensor(b"x" * 16, [(16, 0, 0)])
    chunks[0]["payload_offset"] = 2**64 - BASE  # wraps to 0 if added without a check
    destination = host_destination(16)
    with pytest.raises(RuntimeError, match="failed to read ZELK tensor payload$"):
        cpp.decode_chunks_fd(fd, path, "w", BASE, chunks, 16, 0, destination.address, False)
    assert destination.untouched()


CHUNK = dict(
    tensor_id=0,
    chunk_id=1,
    logical_offset=0,
    logical_size=4,
    payload_offset=0,
    stored_size=4,
    codec=0,
    flags=0,
    checksum_type=0,
)


@pytest.mark.parametrize(
    "chunk, error_type, message",
    [
        ({k: v for k, v in CHUNK.items() if k != "chunk_id"}, KeyError, "'chunk_id'"),
        ({k: v for k, v in CHUNK.items() if k != "checksum_type"}, KeyError, "'checksum_type'"),
        (dict(CHUNK, codec=1.0), RuntimeError, "Unable to cast"),
        (dict(CHUNK, logical_size=-1), RuntimeError, "Unable to cast"),
        (dict(CHUNK, flags=2**32), RuntimeError, "Unable to cast"),
        (dict(CHUNK, checksum=bytes(31)), RuntimeError, "ZELK chunk checksum field must be 32 bytes"),
    ],
    ids=["no-chunk_id", "no-checksum_type", "float", "negative", "too-wide", "short-checksum"],
)
def test_chunk_dict_conversion_errors(chunk, error_type, message):
    with pytest.raises(error_type) as error:
        cpp.decode_chunks_fd(-1, "p", "w", 0, [CHUNK, chunk], 8, 0, 0, False)
    assert str(error.value).startswith(message)
