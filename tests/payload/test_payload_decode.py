import os
import random
import threading

import pytest

from payload_support import COMPRESSED, CRC32, NO_CHECKSUM, SHA256, SHUFFLED, ZERO_FIELD, checksum_field
from zelkio import cpp

PREFIX = b"prefix bytes before the payload"


@pytest.fixture
def decode_from_file(payload_file, host_destination):
    """Writes `stored` after a prefix into the test's payload.bin and decodes it with
    decode_payload_fd into `destination` (fresh host memory when None). Returns the destination;
    exceptions propagate."""

    def decode(
        stored,
        logical_size,
        flags=0,
        codec=0,
        elem_size=0,
        checksum_type=0,
        field=ZERO_FIELD,
        file_bytes=None,
        destination=None,
    ):
        fd, path = payload_file(PREFIX + stored if file_bytes is None else file_bytes)
        destination = destination or host_destination(logical_size)
        cpp.decode_payload_fd(
            fd,
            path,
            "w",
            len(PREFIX),
            len(stored),
            logical_size,
            flags,
            codec,
            elem_size,
            checksum_type,
            field,
            destination.address,
            False,
        )
        return destination

    return decode


@pytest.mark.parametrize("checksum_type", [NO_CHECKSUM, CRC32, SHA256])
@pytest.mark.parametrize(
    "flags, elem_size",
    [
        (0, 0),
        (0, 4),
        (COMPRESSED, 0),
        (SHUFFLED, 1),
        (SHUFFLED, 2),
        (SHUFFLED, 3),
        (SHUFFLED, 4),
        (SHUFFLED, 8),
        (SHUFFLED, 16),
        (COMPRESSED | SHUFFLED, 2),
        (COMPRESSED | SHUFFLED, 8),
    ],
)
def test_round_trip(stored_form, decode_from_file, flags, elem_size, checksum_type):
    # 48 * 4099 bytes: a multiple of every element size, and more than one block of elements
    logical = random.Random(flags * 100 + elem_size).randbytes(48 * 4099)
    stored, field = stored_form(logical, flags, elem_size, checksum_type)
    codec = 1 if flags & COMPRESSED else 0
    destination = decode_from_file(stored, len(logical), flags, codec, elem_size, checksum_type, field)
    assert destination.data == logical


def test_unshuffle_example(decode_from_file):
    destination = decode_from_file(b"\xa0\xb0\xc0\xa1\xb1\xc1", 6, SHUFFLED, 0, 2)
    assert destination.data == b"\xa0\xa1\xb0\xb1\xc0\xc1"


def test_compressed_with_codec_none_is_taken_as_stored(decode_from_file):
    assert decode_from_file(b"as stored", 9, COMPRESSED, 0).data == b"as stored"


def test_empty_payload_to_null_destination_touches_nothing():
    # fd -1 and address 0: neither the file nor the destination may be touched
    cpp.decode_payload_fd(-1, "p", "w", 2**64 - 1, 0, 0, 0, 0, 0, 0, ZERO_FIELD, 0, False)
    cpp.decode_payload_fd(-1, "p", "w", 0, 0, 0, 0, 0, 0, 0, ZERO_FIELD, 0, True)


def test_descriptor_position_is_unchanged(payload_file, host_destination):
    fd, path = payload_file(PREFIX + b"abcd")
    os.lseek(fd, 5, os.SEEK_SET)
    destination = host_destination(4)
    cpp.decode_payload_fd(fd, path, "w", len(PREFIX), 4, 4, 0, 0, 0, 0, ZERO_FIELD, destination.address, False)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 5 and destination.data == b"abcd"


def decode_failure_cases():
    data = bytes(range(64))
    crc_of_data = checksum_field(CRC32, data)
    # (id, stored bytes, logical size, flags, codec, elem size, checksum type, field, message after "{path}: ")
    return [
        ("unknown-flags", data, 64, 4, 0, 0, 0, ZERO_FIELD, "tensor w has unknown tensor flags"),
        ("uncompressed-zstd", data, 64, 0, 1, 0, 0, ZERO_FIELD, "tensor w is uncompressed but has a non-NONE codec"),
        ("zero-shuffle", data, 64, SHUFFLED, 0, 0, 0, ZERO_FIELD, "tensor w has zero shuffle element size"),
        (
            "field-checksum-less",
            data,
            64,
            0,
            0,
            0,
            0,
            b"\x01" + bytes(31),
            "checksum-less payload must use a zero checksum field",
        ),
        (
            "field-crc32",
            data,
            64,
            0,
            0,
            0,
            CRC32,
            crc_of_data[:31] + b"\x01",
            "CRC32 payload checksum must use only the first 4 bytes",
        ),
        ("field-type", data, 64, 0, 0, 0, 3, ZERO_FIELD, "payload uses unknown checksum type"),
        ("crc32-mismatch", data[:-1] + b"\x00", 64, 0, 0, 0, CRC32, crc_of_data, "tensor w payload checksum mismatch"),
        ("sha256-mismatch", data, 64, 0, 0, 0, SHA256, bytes(32), "tensor w payload checksum mismatch"),
        ("crc32-zero-field", data, 64, 0, 0, 0, CRC32, ZERO_FIELD, "tensor w payload checksum mismatch"),
        (
            "unknown-codec",
            data,
            64,
            COMPRESSED,
            7,
            0,
            0,
            ZERO_FIELD,
            "ZELK payload uses unknown compression codec; only ZSTD is supported",
        ),
        ("stored-differs", data, 65, 0, 0, 0, 0, ZERO_FIELD, "tensor w stored size differs from logical size"),
        (
            "decoded-differs",
            data,
            63,
            COMPRESSED,
            0,
            0,
            0,
            ZERO_FIELD,
            "tensor w decoded size differs from logical size",
        ),
        (
            "not-divisible",
            data[:10],
            10,
            SHUFFLED,
            0,
            4,
            0,
            ZERO_FIELD,
            "ZELK byte-shuffled payload length is not divisible by element size",
        ),
        (
            "not-a-frame",
            data,
            64,
            COMPRESSED,
            1,
            0,
            0,
            ZERO_FIELD,
            "ZELK ZSTD payload decompression failed: Unknown frame descriptor",
        ),
    ]


ABSOLUTE_MESSAGES = ("ZELK ",)


@pytest.mark.parametrize(
    "stored, logical_size, flags, codec, elem_size, checksum_type, field, message",
    [case[1:] for case in decode_failure_cases()],
    ids=[case[0] for case in decode_failure_cases()],
)
def test_decode_failures_leave_destination_untouched(
    decode_from_file,
    host_destination,
    tmp_path,
    stored,
    logical_size,
    flags,
    codec,
    elem_size,
    checksum_type,
    field,
    message,
):
    destination = host_destination(logical_size)
    with pytest.raises(RuntimeError) as error:
        decode_from_file(stored, logical_size, flags, codec, elem_size, checksum_type, field, destination=destination)
    path = tmp_path / "payload.bin"
    assert str(error.value) == (message if message.startswith(ABSOLUTE_MESSAGES) else f"{path}: {message}")
    assert destination.untouched()


@pytest.mark.parametrize(
    "logical_size, damage, expected",
    [
        (4097, None, "decoded length mismatch"),
        (4095, None, "Destination buffer is too small"),
        # the block header and its run
        (
            4096,
            lambda frame: frame[:10] + bytes(b ^ 0x55 for b in frame[10:18]) + frame[18:],
            "Data corruption detected",
        ),
        (4096, lambda frame: frame[:-3], "Src size is incorrect"),
        (4096, lambda frame: frame[:4], "Src size is incorrect"),
        (4096, lambda frame: frame + b"tail", "Src size is incorrect"),
        (4096, lambda frame: frame + b"ZLTF" * 2, "Unknown frame descriptor"),
        (4096, lambda frame: frame + frame, "Destination buffer is too small"),
        (4096, lambda frame: b"", "decoded length mismatch"),
    ],
    ids=["short", "long", "corrupt", "cut", "magic only", "tail", "second frame not zstd", "two frames", "empty"],
)
def test_zstd_frame_failures(stored_form, decode_from_file, host_destination, logical_size, damage, expected):
    logical = b"z" * 4096
    frame, _ = stored_form(logical, COMPRESSED)
    frame = damage(frame) if damage else frame
    destination = host_destination(logical_size)
    with pytest.raises(RuntimeError) as error:
        decode_from_file(frame, logical_size, COMPRESSED, 1, destination=destination)
    assert str(error.value) == "ZELK ZSTD payload decompression failed: " + expected
    assert destination.untouched()


def test_checksum_covers_stored_not_decoded_bytes(stored_form, decode_from_file, host_destination):
    logical = bytes(range(256)) * 8
    frame, _ = stored_form(logical, COMPRESSED)
    destination = host_destination(len(logical))
    with pytest.raises(RuntimeError, match="^.*: tensor w payload checksum mismatch$"):
        decode_from_file(
            frame, len(logical), COMPRESSED, 1, 0, CRC32, checksum_field(CRC32, logical), destination=destination
        )
    assert destination.untouched()


@pytest.mark.parametrize(
    "flags, codec, elem_size, expected",
    [
        (4, 0, 0, "has unknown tensor flags"),
        (0, 1, 0, "is uncompressed but has a non-NONE codec"),
        (SHUFFLED, 0, 0, "has zero shuffle element size"),
    ],
)
def test_argument_checks_come_before_the_read(flags, codec, elem_size, expected):
    # the descriptor is invalid: had the file been read, the read message would come instead
    with pytest.raises(RuntimeError) as error:
        cpp.decode_payload_fd(-1, "p", "w", 0, 8, 8, flags, codec, elem_size, 0, ZERO_FIELD, 1, False)
    assert str(error.value) == f"p: tensor w {expected}"


@pytest.mark.parametrize("checksum_type, field", [(0, b"\x01" + bytes(31)), (7, ZERO_FIELD)])
def test_read_comes_before_the_checksum_field_check(payload_file, checksum_type, field):
    fd, path = payload_file(b"short")
    with pytest.raises(RuntimeError) as error:
        cpp.decode_payload_fd(fd, path, "w", 0, 8, 8, 0, 0, 0, checksum_type, field, 1, False)
    assert str(error.value) == f"{path}: failed to read ZELK tensor payload"


def test_checksum_mismatch_comes_before_unknown_codec(payload_file):
    fd, path = payload_file(b"abcd")
    with pytest.raises(RuntimeError, match="payload checksum mismatch$"):
        cpp.decode_payload_fd(fd, path, "w", 0, 4, 4, COMPRESSED, 7, 0, CRC32, ZERO_FIELD, 1, False)


@pytest.mark.parametrize("payload_offset, stored_size", [(len(PREFIX), 100), (1000, 1), (2**64 - 1, 1), (2**63, 2**63)])
def test_truncated_file_fails_to_read(payload_file, host_destination, payload_offset, stored_size):
    fd, path = payload_file(PREFIX + b"x" * 10)
    destination = host_destination(stored_size if stored_size < 1000 else 1)
    with pytest.raises(RuntimeError) as error:
        cpp.decode_payload_fd(
            fd, path, "w", payload_offset, stored_size, stored_size, 0, 0, 0, 0, ZERO_FIELD, destination.address, False
        )
    assert str(error.value) == f"{path}: failed to read ZELK tensor payload"
    assert destination.untouched()


@pytest.mark.parametrize("length", [31, 33, 0])
def test_checksum_argument_must_be_32_bytes(length):
    with pytest.raises(RuntimeError) as error:
        cpp.decode_payload_fd(-1, "p", "w", 0, 0, 0, 0, 0, 0, 0, bytes(length), 0, False)
    assert str(error.value) == "ZELK tensor checksum field must be 32 bytes"


@pytest.mark.parametrize(
    "dst_ptr, dst_is_gpu, message",
    [
        (0, False, "ZELK decode destination pointer is null"),
        (0, True, "ZELK decode destination pointer is null"),
        (1, True, "ZELK decode destination is GPU but GPU runtime is not loaded"),  # never loaded here
    ],
)
def test_destination_is_checked_only_after_the_payload_decoded(payload_file, dst_ptr, dst_is_gpu, message):
    fd, path = payload_file(b"abcd")
    with pytest.raises(RuntimeError) as error:
        cpp.decode_payload_fd(fd, path, "w", 0, 4, 4, 0, 0, 0, 0, ZERO_FIELD, dst_ptr, dst_is_gpu)
    assert str(error.value) == message
    with pytest.raises(RuntimeError, match="failed to read ZELK tensor payload$"):
        cpp.decode_payload_fd(fd, path, "w", 0, 5, 5, 0, 0, 0, 0, ZERO_FIELD, dst_ptr, dst_is_gpu)


def test_large_payloads_decode_correctly_one_after_another_and_at_once(payload_file, host_destination, stored_form):
    # Buffers of 2 MiB and more are recycled between decodes: consecutive and concurrent decodes
    # of different sizes must each get their own bytes.
    payloads = []
    for i, size in enumerate([3 << 20, 2 << 20, (2 << 20) + 1, 3 << 20]):
        logical = random.Random(i).randbytes(size // 64) * 64
        flags = COMPRESSED | SHUFFLED if i % 2 else SHUFFLED
        stored, field = stored_form(logical, flags, 1 if size % 2 else 4, CRC32)
        fd, path = payload_file(stored, name=f"large{i}.bin")
        payloads.append((fd, path, logical, stored, flags, field, 1 if size % 2 else 4))

    def decode(item):
        fd, path, logical, stored, flags, field, elem_size = item
        destination = host_destination(len(logical))
        cpp.decode_payload_fd(
            fd,
            path,
            "w",
            0,
            len(stored),
            len(logical),
            flags,
            flags & COMPRESSED,
            elem_size,
            CRC32,
            field,
            destination.address,
            False,
        )
        return destination.data == logical

    assert [decode(item) for item in payloads] == [True] * 4
    results = []
    threads = [threading.Thread(target=lambda item=item: results.append(decode(item))) for item in payloads * 2]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 8
