"""Builds ZELK containers byte by byte, so tests can lay out (and break) every field."""

import hashlib
import os
import struct

from zelkio import cpp

UINT8, INT8, UINT16, INT16, UINT32, INT32, UINT64, INT64, FLOAT32, FLOAT64, BOOL, STRING, ARRAY = range(13)

_FIXED = {
    UINT8: "<B",
    INT8: "<b",
    UINT16: "<H",
    INT16: "<h",
    UINT32: "<I",
    INT32: "<i",
    UINT64: "<Q",
    INT64: "<q",
    FLOAT32: "<f",
    FLOAT64: "<d",
    BOOL: "<B",
}

ZLTF = b"ZLTF"


def u32(value):
    return struct.pack("<I", value)


def u64(value):
    return struct.pack("<Q", value)


def _raw(text):
    return text.encode() if isinstance(text, str) else bytes(text)


def long_str(text):
    raw = _raw(text)
    return u64(len(raw)) + raw


def compact_str(text):
    raw = _raw(text)
    return u32(len(raw)) + raw


def payload(tag, value):
    """The bare payload of `value` under `tag`; an ARRAY value is (element_tag, items)."""
    if tag in _FIXED:
        return struct.pack(_FIXED[tag], value)
    if tag == STRING:
        return long_str(value)
    element_tag, items = value
    return u32(element_tag) + u64(len(items)) + b"".join(payload(element_tag, item) for item in items)


def pair(key, tag, value):
    return long_str(key) + u32(tag) + payload(tag, value)


def text_pair(key, value):
    return pair(key, STRING, value)


def int_pair(key, value):
    return pair(key, UINT64, value)


def directory_keys(chunks=None, segments=None, moe=None):
    """Count and format pairs announcing the optional directories."""
    pairs = []
    for count, name in (
        (chunks, "zelk.chunk_directory"),
        (segments, "zelk.segment_directory"),
        (moe, "zelk.moe.expert_table"),
    ):
        if count is not None:
            pairs += [int_pair(f"{name}.count", count), text_pair(f"{name}.format", "v1")]
    return pairs


def tensor(
    name,
    shape,
    dtype="F32",
    payload_offset=0,
    *,
    storage_format=None,
    stored_nbytes=None,
    flags=None,
    codec=None,
    shuffle=None,
    checksum_type=None,
    checksum=None,
    directory_flags=None,
):
    """A tensor record; each optional field is written when given (flags follow unless forced)."""
    optional = [
        (1, storage_format, compact_str),
        (2, stored_nbytes, u64),
        (4, flags, u32),
        (8, codec, u32),
        (16, shuffle, u32),
    ]
    present = 0
    tail = b""
    for bit, value, encode in optional:
        if value is not None:
            present |= bit
            tail += encode(value)
    if checksum_type is not None or checksum is not None:
        present |= 32
        tail += u32(checksum_type or 0) + (checksum if checksum is not None else bytes(32))
    if directory_flags is not None:
        present = directory_flags
    dims = b"".join(u64(d) for d in reversed(shape))
    return compact_str(name) + u32(present) + u32(len(shape)) + dims + compact_str(dtype) + u64(payload_offset) + tail


def chunk(
    tensor_id,
    chunk_id,
    logical_offset,
    logical_nbytes,
    payload_offset,
    stored_nbytes,
    *,
    codec=0,
    flags=0,
    checksum_type=0,
    reserved=0,
    checksum=bytes(32),
):
    return (
        u32(tensor_id)
        + u32(chunk_id)
        + u64(logical_offset)
        + u64(logical_nbytes)
        + u64(payload_offset)
        + u64(stored_nbytes)
        + u32(codec)
        + u32(flags)
        + u32(checksum_type)
        + u32(reserved)
        + checksum
    )


SEGMENT_FIELDS = (
    "segment_id",
    "kind",
    "priority",
    "flags",
    "layer_start",
    "layer_end",
    "expert_start",
    "expert_end",
    "payload_offset",
    "payload_size",
    "first_tensor_id",
    "tensor_count",
    "prefetch_group",
    "device_hint",
    "cache_policy",
)


def segment(reserved=0, **fields):
    values = {name: 0 for name in SEGMENT_FIELDS} | fields
    return (
        b"".join(u32(values[n]) for n in SEGMENT_FIELDS[:8])
        + u64(values["payload_offset"])
        + u64(values["payload_size"])
        + b"".join(u32(values[n]) for n in SEGMENT_FIELDS[10:])
        + u32(reserved)
    )


MOE_FIELDS = ("tensor_id", "layer_id", "expert_id", "expert_role", "segment_id", "prefetch_group", "cache_policy")


def moe(reserved=0, **fields):
    values = {name: 0 for name in MOE_FIELDS} | fields
    return b"".join(u32(values[n]) for n in MOE_FIELDS) + u32(reserved)


def container(
    tensors=(),
    metadata=(),
    directories=b"",
    data=b"",
    *,
    alignment=32,
    magic=b"ZELK",
    version=1,
    tensor_count=None,
    metadata_count=None,
):
    """Header, metadata pairs, records (tensor records, then chunk, segment and MoE records as
    one run of bytes), zero padding to `alignment`, then the data section."""
    head = (
        magic
        + u32(version)
        + u64(len(tensors) if tensor_count is None else tensor_count)
        + u64(len(metadata) if metadata_count is None else metadata_count)
        + b"".join(metadata)
        + b"".join(tensors)
        + directories
    )
    return head + bytes(-len(head) % alignment) + data


def overlay_block(pairs, *, magic=ZLTF, count=None):
    return magic + u64(len(pairs) if count is None else count) + b"".join(pairs)


def trailer(generation, overlay_offset, overlay_size, base_size, checksum, *, magic=ZLTF):
    return magic + u64(generation) + u64(overlay_offset) + u64(overlay_size) + u64(base_size) + checksum


def with_overlay(base, pairs, generation=1, *, base_size=None, block=None):
    """`base` plus an overlay block of `pairs` and a trailer that points at it."""
    block = overlay_block(pairs) if block is None else block
    checksum = hashlib.sha256(block).digest()
    return (
        base
        + block
        + trailer(generation, len(base), len(block), len(base) if base_size is None else base_size, checksum)
    )


# The path the tests' parses report in their messages.
PATH = "m.zelk"


def parse_file(path):
    """Parses a whole container file through a descriptor."""
    fd = os.open(path, os.O_RDONLY)
    try:
        return cpp.parse_metadata_fd(fd, str(path), os.fstat(fd).st_size)
    finally:
        os.close(fd)


def as_tuple(record):
    """A native TensorRecord as the tuple cpp gives."""
    chunks = [
        (
            c.tensor_id,
            c.chunk_id,
            c.logical_offset,
            c.logical_nbytes,
            c.payload_offset,
            c.stored_nbytes,
            c.codec,
            c.flags,
            c.checksum_type,
            c.checksum,
        )
        for c in record.chunks
    ]
    return (
        record.name,
        record.index,
        record.dtype,
        record.shape,
        record.payload_offset,
        record.logical_nbytes,
        record.stored_nbytes,
        record.flags,
        record.codec,
        record.shuffle_elem_size,
        record.checksum_type,
        record.checksum,
        record.storage_format,
        chunks,
    )
