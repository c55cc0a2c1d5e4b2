"""The batched load engine (`_native.load_tensors`): tensors decoded into host memory, verified
only, or (through the fake runtime) copied to the GPU; damaged payloads raise naming file and
tensor. Small block sizes make small payloads run through the block, split and stream paths."""

import json
import os

import numpy as np
import pytest

from payload_support import (
    COMPRESSED,
    CRC32,
    NO_CHECKSUM,
    SHA256,
    SHUFFLED,
    checksum_field,
)
from zelkio import ChecksumError, FormatError, _native

BLOCK = 4096  # a split raw payload is cut into pieces of 16 blocks


def shuffle(data, elem_size):
    return np.frombuffer(data, np.uint8).reshape(-1, elem_size).T.tobytes()


class PayloadFile:
    """Stored payloads back to back (the data section starts at 0) and the tensor records that
    describe them, as a parse returns them."""

    def __init__(self, zstd_frame):
        self.zstd_frame = zstd_frame
        self.data = bytearray()
        self.records = []
        self.logical = {}

    def stored(self, logical, *, zstd=False, elem_size=0, checksum=NO_CHECKSUM):
        """(stored bytes, flags) of `logical` shuffled with `elem_size` (0: not) then compressed."""
        stored = shuffle(logical, elem_size) if elem_size else logical
        if zstd:
            stored = self.zstd_frame(stored)
        return stored, (COMPRESSED if zstd else 0) | (SHUFFLED if elem_size else 0)

    def add(self, name, logical, *, zstd=False, elem_size=0, checksum=NO_CHECKSUM, stored=None, flags=None, codec=None):
        made, made_flags = self.stored(logical, zstd=zstd, elem_size=elem_size)
        stored = made if stored is None else stored
        field = checksum_field(checksum, made)  # of the intended bytes, so altered bytes mismatch
        self.records.append(
            _native.TensorRecord(
                name,
                len(self.records),
                "U8",
                [len(logical)],
                len(self.data),
                len(logical),
                len(stored),
                made_flags if flags is None else flags,
                int(zstd) if codec is None else codec,
                elem_size,
                checksum,
                field,
                "raw_dense",
                [],
            )
        )
        self.logical[name] = logical
        self.data += stored

    def add_chunked(self, name, chunks, *, elem_size=0):
        """`chunks`: (logical bytes, zstd, checksum type, stored bytes or None) per chunk."""
        made, logical_offset = [], 0
        for chunk_id, (logical, zstd, checksum, stored) in enumerate(chunks):
            intended, flags = self.stored(logical, zstd=zstd, elem_size=elem_size)
            stored = intended if stored is None else stored
            made.append(
                _native.ChunkRecord(
                    len(self.records),
                    chunk_id,
                    logical_offset,
                    len(logical),
                    len(self.data),
                    len(stored),
                    1 if zstd else 0,
                    flags,
                    checksum,
                    checksum_field(checksum, intended),
                )
            )
            self.data += stored
            logical_offset += len(logical)
        self.records.append(
            _native.TensorRecord(
                name,
                len(self.records),
                "U8",
                [logical_offset],
                0,
                logical_offset,
                sum(chunk.stored_nbytes for chunk in made),
                0,
                0,
                elem_size,
                NO_CHECKSUM,
                bytes(32),
                "chunked_raw_dense",
                made,
            )
        )
        self.logical[name] = b"".join(chunk[0] for chunk in chunks)

    def write(self, tmp_path):
        path = tmp_path / "payloads.bin"
        path.write_bytes(self.data)
        return str(path)


@pytest.fixture
def payloads(zstd_frame):
    return PayloadFile(zstd_frame)


def load(path, records, *, threads=2, verify_only=False, mapped=False):
    """Loads `records` of `path` into fresh arrays; returns name -> bytes. With `mapped`, raw bytes
    come from a mapping of the file, and verify_only verifies them where the mapping holds them."""
    arrays = [np.full(record.logical_nbytes, 0xEE, np.uint8) for record in records]
    fd = os.open(path, os.O_RDONLY)
    try:
        mapping = _native.map_file(fd, path) if mapped else None
        destinations = None if verify_only else [a.ctypes.data for a in arrays]
        _native.load_tensors(fd, path, 0, records, destinations, threads, block_size=BLOCK, mapping=mapping)
    finally:
        os.close(fd)
    return {record.name: array.tobytes() for record, array in zip(records, arrays)}


def sample(size, seed):
    """Bytes that compress somewhat: small integers."""
    return np.random.default_rng(seed).integers(0, 16, size, dtype=np.uint8).tobytes()


def build_every_kind(payloads):
    payloads.add("raw", sample(5000, 1))
    payloads.add("raw-crc", sample(5001, 2), checksum=CRC32)
    payloads.add("raw-sha", sample(40 * BLOCK + 3, 3), checksum=SHA256)
    payloads.add("raw-crc-split", sample(40 * BLOCK + 5, 4), checksum=CRC32)  # three pieces
    payloads.add("raw-split", sample(17 * BLOCK, 5))
    payloads.add("zstd", sample(9 * BLOCK + 1, 6), zstd=True)
    payloads.add("zstd-crc", sample(3 * BLOCK, 7), zstd=True, checksum=CRC32)
    payloads.add("zstd-sha", bytes(20 * BLOCK), zstd=True, checksum=SHA256)  # many output windows, one input
    payloads.add("raw-shuffled", sample(6000, 8), elem_size=2, checksum=CRC32)
    payloads.add("zstd-shuffled", sample(8 * BLOCK, 9), zstd=True, elem_size=4, checksum=SHA256)
    # Planes put in place window by window: planes end inside windows, windows span planes.
    for elem_size in (3, 8, 16):
        payloads.add(f"raw-shuffled-{elem_size}", sample(elem_size * 1111, 16 + elem_size), elem_size=elem_size)
        payloads.add(
            f"zstd-shuffled-{elem_size}", sample(elem_size * 3001, 17 + elem_size), zstd=True, elem_size=elem_size
        )
    payloads.add("compressed-codec-none", sample(300, 10), flags=COMPRESSED)
    payloads.add("empty", b"")
    payloads.add_chunked(
        "chunked",
        [
            (sample(3 * BLOCK, 11), True, CRC32, None),
            (sample(BLOCK + 7, 12), False, SHA256, None),
            (sample(2 * BLOCK, 13), True, NO_CHECKSUM, None),
        ],
    )
    payloads.add_chunked(
        "chunked-shuffled",
        [(sample(4000, 14), True, CRC32, None), (sample(2000, 15), False, NO_CHECKSUM, None)],
        elem_size=2,
    )


@pytest.mark.parametrize("mapped", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("threads", [1, 3])
def test_every_kind_of_payload_arrives_whole(payloads, tmp_path, threads, mapped):
    build_every_kind(payloads)
    path = payloads.write(tmp_path)
    assert load(path, payloads.records, threads=threads, mapped=mapped) == payloads.logical
    load(path, payloads.records, threads=threads, verify_only=True, mapped=mapped)  # raises on any fault


def skippable_frame(data):
    """A frame decoders pass over."""
    return (0x184D2A50).to_bytes(4, "little") + len(data).to_bytes(4, "little") + data


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("elem_size", [0, 2, 4], ids=["into-place", "pairs", "planes"])
def test_frames_past_their_window_several_and_skippable_arrive_whole(payloads, tmp_path, elem_size, threads):
    # 5 MiB past a 2 MiB window: blocks decoded out of place go round the decoder's ring.
    payloads.add("past-window", sample(5 << 20, 30), zstd=True, elem_size=elem_size, checksum=SHA256)
    logical = sample(6 * BLOCK + 2 * 12, 31)
    stored, _ = payloads.stored(logical, elem_size=elem_size)
    cut = 2 * BLOCK + 5  # frames and planes end at different places
    frames = (
        skippable_frame(b"first")
        + payloads.zstd_frame(stored[:cut])
        + skippable_frame(bytes(BLOCK))
        + payloads.zstd_frame(stored[cut:])
    )
    payloads.add("frames", logical, zstd=True, elem_size=elem_size, stored=frames)
    path = payloads.write(tmp_path)
    assert load(path, payloads.records, threads=threads) == payloads.logical
    load(path, payloads.records, threads=threads, verify_only=True)


# name, how the tensor is added (payloads -> None), error class, message after "{path}: tensor t"
DAMAGE = [
    (
        "raw-crc",
        lambda p: p.add("t", sample(999, 1), checksum=CRC32, stored=b"\0" + sample(999, 1)[1:]),
        ChecksumError,
        " payload checksum mismatch",
    ),
    (
        "raw-crc-split",
        lambda p: p.add("t", sample(40 * BLOCK, 2), checksum=CRC32, stored=sample(40 * BLOCK, 2)[:-1] + b"\xff"),
        ChecksumError,
        " payload checksum mismatch",
    ),
    (
        "raw-sha",
        lambda p: p.add("t", sample(3 * BLOCK, 3), checksum=SHA256, stored=sample(3 * BLOCK, 2)),
        ChecksumError,
        " payload checksum mismatch",
    ),
    # Damage a decoder trips over is still reported as what the checksum says.
    (
        "zstd-crc",
        lambda p: p.add(
            "t",
            sample(3 * BLOCK, 4),
            zstd=True,
            checksum=CRC32,
            stored=p.zstd_frame(sample(3 * BLOCK, 4))[:40] + b"\x55" * 60,
        ),
        ChecksumError,
        " payload checksum mismatch",
    ),
    (
        "zstd-sha",
        lambda p: p.add(
            "t", sample(3 * BLOCK, 5), zstd=True, checksum=SHA256, stored=p.zstd_frame(sample(3 * BLOCK, 4))
        ),
        ChecksumError,
        " payload checksum mismatch",
    ),
    (
        "zstd-garbage",
        lambda p: p.add("t", sample(100, 6), zstd=True, stored=b"not a zstd frame at all"),
        FormatError,
        ": ZELK ZSTD payload decompression failed: Unknown frame descriptor",
    ),
    (
        "zstd-truncated",
        lambda p: p.add("t", sample(3 * BLOCK, 7), zstd=True, stored=p.zstd_frame(sample(3 * BLOCK, 7))[:-10]),
        FormatError,
        ": ZELK ZSTD payload decompression failed: Src size is incorrect",
    ),
    (
        "zstd-longer",
        lambda p: p.add("t", sample(2 * BLOCK, 8), zstd=True, stored=p.zstd_frame(sample(2 * BLOCK + 1, 8))),
        FormatError,
        ": ZELK ZSTD payload decompression failed: Destination buffer is too small",
    ),
    (
        "zstd-shorter",
        lambda p: p.add("t", sample(2 * BLOCK, 9), zstd=True, stored=p.zstd_frame(sample(2 * BLOCK - 1, 9))),
        FormatError,
        ": ZELK ZSTD payload decompression failed: decoded length mismatch",
    ),
    (
        "zstd-shuffled-sha",
        lambda p: p.add(
            "t",
            sample(64 * BLOCK, 22),
            zstd=True,
            elem_size=2,
            checksum=SHA256,
            stored=p.zstd_frame(shuffle(sample(64 * BLOCK, 22)[:-2] + b"\x01\x02", 2)),
        ),
        ChecksumError,
        " payload checksum mismatch",
    ),
    (
        "chunk-shuffled-sha",
        lambda p: p.add_chunked(
            "t",
            [
                (sample(8 * BLOCK, 23), True, SHA256, None),
                (sample(8 * BLOCK, 24), True, SHA256, p.zstd_frame(shuffle(sample(8 * BLOCK, 25), 2))),
            ],
            elem_size=2,
        ),
        ChecksumError,
        " chunk 1 checksum mismatch",
    ),
    (
        "chunk",
        lambda p: p.add_chunked(
            "t", [(sample(500, 10), True, CRC32, None), (sample(500, 11), True, CRC32, p.zstd_frame(sample(500, 12)))]
        ),
        ChecksumError,
        " chunk 1 checksum mismatch",
    ),
    ("unknown-flags", lambda p: p.add("t", sample(10, 13), flags=4), FormatError, " has unknown tensor flags"),
    (
        "unknown-codec",
        lambda p: p.add("t", sample(10, 14), zstd=True, codec=7),
        FormatError,
        ": ZELK payload uses unknown compression codec; only ZSTD is supported",
    ),
    (
        "sizes",
        lambda p: p.add("t", sample(10, 15), stored=sample(11, 15)),
        FormatError,
        " stored size differs from logical size",
    ),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("verify_only", [False, True], ids=["load", "verify"])
@pytest.mark.parametrize("mapped", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("build, error_class, message", [case[1:] for case in DAMAGE], ids=[case[0] for case in DAMAGE])
def test_damage_raises_naming_file_and_tensor(
    payloads, tmp_path, build, error_class, message, threads, verify_only, mapped
):
    payloads.add("good", sample(5 * BLOCK, 20), checksum=CRC32)
    build(payloads)
    payloads.add("after", sample(3 * BLOCK, 21), zstd=True, checksum=SHA256)
    path = payloads.write(tmp_path)
    with pytest.raises(error_class) as raised:
        load(path, payloads.records, threads=threads, verify_only=verify_only, mapped=mapped)
    assert str(raised.value) == f"{path}: tensor t{message}"


# Small payloads are read a run at a time and each checked and decoded whole from there (raw ones
# without destination checked where a mapping holds them). name, how tensor t is added between its
# neighbours, error class and message as above (None: nothing damaged, every tensor arrives whole).
SMALL_DAMAGE = [
    ("whole", lambda p, e: p.add("t", sample(300, 40), zstd=True, elem_size=e, checksum=CRC32), None, None),
    (
        "raw-sha",
        lambda p, e: p.add("t", sample(300, 41), elem_size=e, checksum=SHA256, stored=sample(300, 42)),
        ChecksumError,
        " payload checksum mismatch",
    ),
    (
        "zstd-crc",
        lambda p, e: p.add(
            "t",
            sample(300, 43),
            zstd=True,
            elem_size=e,
            checksum=CRC32,
            stored=p.zstd_frame(sample(300, 43))[:20] + b"\x55" * 30,
        ),
        ChecksumError,
        " payload checksum mismatch",
    ),
    (
        "zstd-garbage",
        lambda p, e: p.add("t", sample(300, 44), zstd=True, elem_size=e, stored=b"not a zstd frame at all"),
        FormatError,
        ": ZELK ZSTD payload decompression failed: Unknown frame descriptor",
    ),
    (
        "zstd-truncated",
        lambda p, e: p.add("t", sample(300, 45), zstd=True, elem_size=e, stored=p.zstd_frame(sample(300, 45))[:-3]),
        FormatError,
        ": ZELK ZSTD payload decompression failed: Src size is incorrect",
    ),
    (
        "zstd-longer",
        lambda p, e: p.add("t", sample(300, 46), zstd=True, elem_size=e, stored=p.zstd_frame(sample(302, 46))),
        FormatError,
        ": ZELK ZSTD payload decompression failed: Destination buffer is too small",
    ),
    (
        "zstd-shorter",
        lambda p, e: p.add("t", sample(300, 47), zstd=True, elem_size=e, stored=p.zstd_frame(sample(298, 47))),
        FormatError,
        ": ZELK ZSTD payload decompression failed: decoded length mismatch",
    ),
]


@pytest.mark.parametrize("verify_only", [False, True], ids=["load", "verify"])
@pytest.mark.parametrize("mapped", [False, True], ids=["read", "mapped"])
@pytest.mark.parametrize("elem_size", [0, 2], ids=["into-place", "planes"])
@pytest.mark.parametrize(
    "build, error_class, message", [case[1:] for case in SMALL_DAMAGE], ids=[case[0] for case in SMALL_DAMAGE]
)
def test_small_payloads_in_runs_arrive_whole_or_name_the_damaged_tensor(
    payloads, tmp_path, build, error_class, message, elem_size, verify_only, mapped
):
    for i in range(6):
        payloads.add(
            f"before{i}", sample(300, i), zstd=i % 2 == 0, elem_size=elem_size, checksum=(CRC32, SHA256)[i % 2]
        )
    build(payloads, elem_size)
    for i in range(6):
        payloads.add(f"after{i}", sample(200, 10 + i), zstd=i % 3 != 0, elem_size=elem_size, checksum=SHA256)
    path = payloads.write(tmp_path)
    assert len(payloads.data) < BLOCK  # one run
    if error_class is None:  # verifying raises on any fault
        loaded = load(path, payloads.records, verify_only=verify_only, mapped=mapped)
        assert verify_only or loaded == payloads.logical
        return
    with pytest.raises(error_class) as raised:
        load(path, payloads.records, verify_only=verify_only, mapped=mapped)
    assert str(raised.value) == f"{path}: tensor t{message}"


# Pieces verified in place are read ahead by several streams, each through its own stretch of the
# file, and taken in turn with the other streams' (or mapped by the thread that takes one first):
# every piece is checked whoever maps it, and a damaged one names its tensor.
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("damaged", [None, 5], ids=["whole", "damaged"])
def test_pieces_read_ahead_by_streams_are_each_checked(payloads, tmp_path, threads, damaged):
    for i in range(9):
        logical = sample((20 + 7 * i) * BLOCK + i, 50 + i)  # two to five pieces each, unequal
        stored = logical[:-9] + bytes([logical[-9] ^ 1]) + logical[-8:] if i == damaged else logical
        payloads.add(f"t{i}", logical, checksum=CRC32, stored=stored)
    path = payloads.write(tmp_path)
    if damaged is None:
        load(path, payloads.records, threads=threads, verify_only=True, mapped=True)  # raises on any fault
        return
    with pytest.raises(ChecksumError) as raised:
        load(path, payloads.records, threads=threads, verify_only=True, mapped=True)
    assert str(raised.value) == f"{path}: tensor t{damaged} payload checksum mismatch"


@pytest.mark.parametrize("verify_only", [False, True], ids=["load", "in-place"])
@pytest.mark.parametrize("checksum", [CRC32, SHA256])
def test_a_file_cut_short_under_its_mapping_fails_the_load_not_the_process(payloads, tmp_path, checksum, verify_only):
    payloads.add("head", sample(BLOCK, 1), checksum=checksum)
    payloads.add("t", sample(64 * BLOCK, 2), checksum=checksum)
    path = payloads.write(tmp_path)
    fd = os.open(path, os.O_RDONLY)
    try:
        mapping = _native.map_file(fd, path)
        os.truncate(path, 2 * BLOCK)  # the pages of t past here are gone: touching them faults
        arrays = [np.empty(record.logical_nbytes, np.uint8) for record in payloads.records]
        destinations = None if verify_only else [array.ctypes.data for array in arrays]
        with pytest.raises(FormatError) as raised:
            _native.load_tensors(fd, path, 0, payloads.records, destinations, 2, block_size=BLOCK, mapping=mapping)
    finally:
        os.close(fd)
    # Copies into destinations read the file, whose end they meet; in place, the mapped pages fault.
    why = ": the file was cut short while mapped" if verify_only else ""
    assert str(raised.value) == f"{path}: tensor t: failed to read ZELK tensor payload{why}"


def test_in_place_verification_without_checksum_touches_nothing(payloads, tmp_path):
    # Nothing to verify: a raw tensor without checksum is handed out as the mapping holds it,
    # even when its pages are gone (the caller meets that when it reads them).
    payloads.add("t", sample(64 * BLOCK, 2))
    path = payloads.write(tmp_path)
    fd = os.open(path, os.O_RDONLY)
    try:
        mapping = _native.map_file(fd, path)
        os.truncate(path, BLOCK)
        _native.load_tensors(fd, path, 0, payloads.records, None, 2, block_size=BLOCK, mapping=mapping)
    finally:
        os.close(fd)


def test_checksum_field_and_chunk_tiling_are_checked_before_reading(payloads, tmp_path):
    payloads.add("t", sample(10, 1))
    path = payloads.write(tmp_path)
    bad_field = _native.TensorRecord("t", 0, "U8", [10], 0, 10, 10, 0, 0, 0, NO_CHECKSUM, b"\1" + bytes(31))
    with pytest.raises(
        FormatError, match="^" + path + ": checksum-less tensor t payload must use a zero checksum field$"
    ):
        load(path, [bad_field])
    gap = _native.ChunkRecord(0, 1, 5, 5, 0, 5, 0, 0, 0, bytes(32))  # starts at 5: chunk 0..5 is missing
    chunked = _native.TensorRecord("t", 0, "U8", [10], 0, 10, 5, 0, 0, 0, 0, bytes(32), "chunked_raw_dense", [gap])
    with pytest.raises(FormatError, match="non-contiguous chunk logical ranges"):
        load(path, [chunked])


def test_payload_past_the_end_of_the_file_is_a_format_error(payloads, tmp_path):
    payloads.add("before", sample(10, 1))  # small neighbours are read together: the fault still names t
    payloads.add("t", sample(10, 1))
    path = payloads.write(tmp_path)
    offset = payloads.records[1].payload_offset
    beyond = _native.TensorRecord(
        "t", 1, "U8", [11], offset, 11, 11, 0, 0, 0, NO_CHECKSUM, bytes(32)
    )  # a byte too many
    with pytest.raises(FormatError) as raised:
        load(path, [payloads.records[0], beyond])
    assert str(raised.value) == f"{path}: tensor t: failed to read ZELK tensor payload"


def test_destinations_must_match_records(payloads, tmp_path):
    payloads.add("t", sample(10, 1))
    path = payloads.write(tmp_path)
    with pytest.raises(ValueError):
        _native.load_tensors(0, path, 0, payloads.records, [], 1)


GPU_SCENARIO = r"""
import json, os, sys
from fake_gpu import FakeGpu
from zelkio import _native, cpp

lib, path, records, runs = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
mapped = sys.argv[5] == "mapped"
def unhex(fields):
    return {**fields, "checksum": bytes.fromhex(fields["checksum"])}
def record(fields):
    chunks = [_native.ChunkRecord(**unhex(c)) for c in fields.pop("chunks")]
    return _native.TensorRecord(**unhex(fields), chunks=chunks)
records = [record(r) for r in records]
cpp.load_library_functions(lib)
_native.load_gpu_runtime()  # finds the runtime cpp loaded
fake = FakeGpu(lib)
hip = "hip" in os.path.basename(lib)
# The HIP runtime's names of the entries the results count.
HIP_NAMES = {"cudaHostAlloc": "hipHostMalloc", "cudaFreeHost": "hipHostFree"}
ENTRIES = ["cudaMemcpy", "cudaMemcpyAsync", "cudaDeviceSynchronize", "cudaStreamSynchronize", "cudaHostAlloc",
           "cudaFreeHost", "cudaStreamCreateWithFlags", "cudaEventCreateWithFlags", "cudaEventRecord", "cudaEventSynchronize"]

def entry(name):
    return HIP_NAMES.get(name, name.replace("cuda", "hip")) if hip else name

fd = os.open(path, os.O_RDONLY)
mapping = _native.map_file(fd, path) if mapped else None
results = {}
for name, knobs in runs.items():
    fake.reset()
    for failing, code, after in knobs:
        fake.fail(entry(failing), code, after)
    destinations = [cpp.gpu_malloc(max(r.logical_nbytes, 1)) for r in records]
    try:
        _native.load_tensors(fd, path, 0, records, destinations, 2, gpu=True, block_size=4096, mapping=mapping)
        error = None
    except RuntimeError as e:
        error = str(e)
    results[name] = dict(error=error, data={r.name: cpp.read_buffer(d, r.logical_nbytes).hex() for r, d in zip(records, destinations)},
                         calls={e: fake.calls(entry(e)) for e in ENTRIES}, live=[fake.live_streams(), fake.live_events()])
print(json.dumps(results))
"""


TENSOR_FIELDS = (
    "name",
    "index",
    "dtype",
    "shape",
    "payload_offset",
    "logical_nbytes",
    "stored_nbytes",
    "flags",
    "codec",
    "shuffle_elem_size",
    "checksum_type",
    "checksum",
    "storage_format",
)
CHUNK_FIELDS = (
    "tensor_id",
    "chunk_id",
    "logical_offset",
    "logical_nbytes",
    "payload_offset",
    "stored_nbytes",
    "codec",
    "flags",
    "checksum_type",
    "checksum",
)


def fields(record):
    """A TensorRecord's or ChunkRecord's fields by name, the checksum as hex: JSON for a subprocess."""
    names = TENSOR_FIELDS if isinstance(record, _native.TensorRecord) else CHUNK_FIELDS
    return {name: getattr(record, name) for name in names} | {"checksum": record.checksum.hex()}


def run_gpu_loads(payloads, tmp_path, run_python, lib, runs, mapped=False):
    """Loads every record of `payloads` into fake device memory once per entry of `runs` (name ->
    [(failing entry, code, successes before failing)], CUDA names), with `mapped` from a mapping
    of the file; returns name -> outcome."""
    path = payloads.write(tmp_path)
    records = [{**fields(record), "chunks": [fields(chunk) for chunk in record.chunks]} for record in payloads.records]
    arguments = ["gpu", str(lib), path, json.dumps(records), json.dumps(runs), "mapped" if mapped else "read"]
    done = run_python(f"import sys; sys.argv = {arguments!r}\n" + GPU_SCENARIO)
    assert done.returncode == 0, done.stderr
    return path, json.loads(done.stdout)


@pytest.mark.parametrize(
    "runtime, mapped", [("cuda", False), ("hip", False), ("cuda", True)], ids=["cuda", "hip", "mapped"]
)
def test_gpu_destinations_are_copied_on_a_stream_from_pinned_staging(
    payloads, tmp_path, fake_gpu_libs, run_python, runtime, mapped
):
    build_every_kind(payloads)
    lib = getattr(fake_gpu_libs, runtime)
    _, results = run_gpu_loads(payloads, tmp_path, run_python, lib, {"ok": []}, mapped)
    ok = results["ok"]
    assert ok["error"] is None
    assert {name: bytes.fromhex(data) for name, data in ok["data"].items()} == payloads.logical
    calls = ok["calls"]
    total = sum(len(data) for data in payloads.logical.values())
    assert calls["cudaMemcpyAsync"] >= total // 4096
    # Each block's copy is followed by its event; one stream, one synchronise for the whole batch.
    assert calls["cudaEventRecord"] == calls["cudaMemcpyAsync"]
    assert calls["cudaEventSynchronize"] > 0  # blocks were reused after waiting for their copies
    assert (calls["cudaStreamCreateWithFlags"], calls["cudaStreamSynchronize"]) == (1, 1)
    assert (calls["cudaMemcpy"], calls["cudaDeviceSynchronize"]) == (0, 0)
    assert calls["cudaHostAlloc"] == calls["cudaFreeHost"] == calls["cudaEventCreateWithFlags"] == 8  # 4 per thread
    assert ok["live"] == [0, 0]


def test_gpu_runtime_without_streams_copies_blocking_and_synchronises_once(
    payloads, tmp_path, fake_gpu_libs, run_python
):
    build_every_kind(payloads)
    _, results = run_gpu_loads(payloads, tmp_path, run_python, fake_gpu_libs.no_streams, {"ok": []})
    ok = results["ok"]
    assert ok["error"] is None
    assert {name: bytes.fromhex(data) for name, data in ok["data"].items()} == payloads.logical
    calls = ok["calls"]
    assert calls["cudaMemcpy"] >= sum(len(data) for data in payloads.logical.values()) // 4096
    assert (calls["cudaMemcpyAsync"], calls["cudaDeviceSynchronize"]) == (0, 1)
    assert calls["cudaHostAlloc"] == calls["cudaFreeHost"] == 8


# run name: (failing entry, code, successes before it fails), the message after "{path}: ".
GPU_FAILURES = {
    "copy": (("cudaMemcpyAsync", 3, 5), "tensor *: host-to-device copy failed: cudaMemcpyAsync returned 3"),
    "record": (("cudaEventRecord", 4, 2), "tensor *: host-to-device copy failed: cudaEventRecord returned 4"),
    "wait": (("cudaEventSynchronize", 5, 1), "tensor *: host-to-device copy failed: cudaEventSynchronize returned 5"),
    "stream": (("cudaStreamCreateWithFlags", 6, 0), "GPU stream creation failed: cudaStreamCreateWithFlags returned 6"),
    "event": (("cudaEventCreateWithFlags", 7, 3), "GPU event creation failed: cudaEventCreateWithFlags returned 7"),
    "pinned": (("cudaHostAlloc", 2, 1), "pinned staging allocation failed"),
    "synchronise": (
        ("cudaStreamSynchronize", 8, 0),
        "GPU synchronisation after the host-to-device copies failed: cudaStreamSynchronize returned 8",
    ),
}


def test_gpu_runtime_failures_raise_naming_file_and_tensor_and_release_everything(
    payloads, tmp_path, fake_gpu_libs, run_python
):
    build_every_kind(payloads)
    runs = {name: [knob] for name, (knob, _) in GPU_FAILURES.items()}
    path, results = run_gpu_loads(payloads, tmp_path, run_python, fake_gpu_libs.cuda, runs)
    for name, (_, message) in GPU_FAILURES.items():
        outcome = results[name]
        head, _, tail = message.partition("*")
        error = outcome["error"]
        assert error is not None and error.startswith(f"{path}: {head}") and error.endswith(tail), name
        if tail:  # the tensor is one of the file's
            assert error[len(f"{path}: {head}") : -len(tail)].split(" chunk ")[0] in payloads.logical, name
        calls = outcome["calls"]
        assert calls["cudaHostAlloc"] - (name == "pinned") == calls["cudaFreeHost"], name
        assert outcome["live"] == [0, 0], name
