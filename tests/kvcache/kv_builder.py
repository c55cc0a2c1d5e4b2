"""Builds ZELKKV containers byte by byte, so tests can lay out (and break) every field.
Metadata pairs come from the tensor container's builder: both formats share the encoding."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))

from zelk_builder import int_pair, long_str, pair, text_pair, u32, u64

__all__ = ["entry", "kv_file", "int_pair", "pair", "text_pair", "u32", "u64"]


def entry(
    name="k",
    dtype="F16",
    shape=(2,),
    payload_offset=0,
    logical_nbytes=4,
    stored_nbytes=None,
    flags=0,
    codec=0,
    shuffle_elem_size=0,
    reserved=0,
    checksum_type=0,
    checksum=bytes(32),
    layer_id=0,
    kv_role=0,
    sequence_id=0,
    token_start=0,
    token_count=0,
    ndim=None,
):
    """One entry record; stored_nbytes defaults to logical_nbytes, ndim to len(shape)."""
    stored_nbytes = logical_nbytes if stored_nbytes is None else stored_nbytes
    return (
        long_str(name)
        + u32(layer_id)
        + u32(kv_role)
        + u64(sequence_id)
        + u64(token_start)
        + u64(token_count)
        + u32(len(shape) if ndim is None else ndim)
        + b"".join(u64(d) for d in shape)
        + long_str(dtype)
        + u64(payload_offset)
        + u64(logical_nbytes)
        + u64(stored_nbytes)
        + u32(flags)
        + u32(codec)
        + u32(shuffle_elem_size)
        + u32(reserved)
        + u32(checksum_type)
        + checksum
    )


def kv_file(
    entries=(), metadata=(), data=b"", alignment=32, magic=b"ZLKV", version=1, entry_count=None, metadata_count=None
):
    """A whole container: header, metadata pairs, records, zero padding to `alignment`, data."""
    header = (
        magic
        + u32(version)
        + u64(len(entries) if entry_count is None else entry_count)
        + u64(len(metadata) if metadata_count is None else metadata_count)
        + b"".join(metadata)
        + b"".join(entries)
    )
    return header + bytes(-len(header) % alignment) + data
