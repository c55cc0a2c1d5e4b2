import os
import random

import numpy as np
import pytest
from zelk_builder import parse_file

import zelkio
from payload_support import COMPRESSED, CRC32, NO_CHECKSUM, SHA256, checksum_field
from zelkio import cpp, zelk

NOISE = random.Random(11).randbytes(3000)
# (name, dtype, shape, logical bytes, checksum type the container records)
TENSORS = [
    ("embed", "F32", [16, 64], bytes(range(64)) * 64, NO_CHECKSUM),
    ("noise", "U8", [3000], NOISE, CRC32),
    ("empty", "BF16", [0, 8], b"", NO_CHECKSUM),
    ("norm", "BF16", [2048], bytes(4096), SHA256),
    ("bias", "I64", [3], NOISE[:24], SHA256),
]


def decode_every_tensor(path, parsed, host_destination):
    fd = os.open(path, os.O_RDONLY)
    try:
        out = {}
        for name, _, _, _, offset, logical, stored, flags, codec, shuffle, checksum_type, checksum, *_ in parsed[
            "tensor_records"
        ]:
            destination = host_destination(logical)
            cpp.decode_payload_fd(
                fd,
                str(path),
                name,
                parsed["header_length"] + offset,
                stored,
                logical,
                flags,
                codec,
                shuffle,
                checksum_type,
                checksum,
                destination.address,
                False,
            )
            out[name] = destination.data
        return out
    finally:
        os.close(fd)


@pytest.mark.parametrize("codec, alignment", [(0, 32), (1, 32), (4294967295, 4096)], ids=["raw", "zstd", "zstd-4096"])
def test_encode_write_parse_decode_and_amend(tmp_path, host_destination, codec, alignment):
    source = tmp_path / "weights.bin"
    source.write_bytes(b"header" + b"".join(t[3] for t in TENSORS))
    inputs, offset = [], 6
    for name, dtype, shape, data, _ in TENSORS:
        inputs.append(
            {
                "name": name,
                "logical_dtype": dtype,
                "shape": shape,
                "logical_nbytes": len(data),
                "stored_nbytes": 0,
                "src_filename": str(source),
                "src_offset": offset,
            }
        )
        offset += len(data)
    encoded_path = tmp_path / "payloads.bin"
    encoded = cpp.encode_file_tensors(str(encoded_path), inputs, codec, 3, 0.9)
    assert [e["tensor_flags"] for e in encoded] == ([0] * 5 if codec == 0 else [COMPRESSED, 0, 0, COMPRESSED, 0])

    # Checksums cover the stored bytes, which lie in the encoded payload file.
    stored_bytes = encoded_path.read_bytes()
    for entry, (*_, checksum_type) in zip(encoded, TENSORS):
        if checksum_type != NO_CHECKSUM:
            stored = stored_bytes[entry["payload_offset"] : entry["payload_offset"] + entry["stored_nbytes"]]
            entry.update(checksum_type=checksum_type, checksum=checksum_field(checksum_type, stored))

    container = tmp_path / "model.zelk"
    base_metadata = {"general.alignment": alignment, "general.name": "tiny", "layers": 2}
    cpp.write_file(str(container), encoded, base_metadata, alignment)
    parsed = parse_file(container)
    assert parsed["metadata"] == base_metadata
    assert parsed["header_length"] % alignment == 0
    assert parsed["payload_end"] == container.stat().st_size == parsed["header_length"] + len(stored_bytes)
    assert [(r[0], r[2], r[3], r[10]) for r in parsed["tensor_records"]] == [(t[0], t[1], t[2], t[4]) for t in TENSORS]
    expected = {name: data for name, _, _, data, _ in TENSORS}
    assert decode_every_tensor(container, parsed, host_destination) == expected

    # Only the newest overlay counts, merged over the base metadata; the base is never touched.
    base = container.read_bytes()
    for generation, metadata in [
        (1, {"general.name": "first"}),
        (5, {"note": "x", "layers": 3}),
        (2, {"general.name": "third", "extra": [1, 2]}),
    ]:
        cpp.append_footer_overlay_file(str(container), metadata, generation)
        amended = parse_file(container)
        assert list(amended["metadata"].items()) == list({**base_metadata, **metadata}.items())
        overlay = amended["footer_overlay"]
        assert (overlay["present"], overlay["generation"], overlay["base_size"]) == (True, generation, len(base))
        assert amended["payload_end"] == len(base) and amended["tensor_records"] == parsed["tensor_records"]
    assert container.read_bytes()[: len(base)] == base
    assert decode_every_tensor(container, amended, host_destination) == expected


def test_shapes_of_every_rank_round_trip(tmp_path):
    # Ranks up to four are held in the record itself, higher ones apart: both sides of the bound.
    shapes = [(), (3,), (2, 1, 3, 2), (1, 2, 1, 3, 2), (2,) * 9, (2, 0, 3, 1, 1)]
    tensors = {f"rank{len(s)}_{i}": np.arange(np.prod(s), dtype=np.int16).reshape(s) for i, s in enumerate(shapes)}
    path = tmp_path / "ranks.zelk"
    zelk.save(path, tensors)
    _, loaded = zelkio.load(path)
    with zelkio.open(path) as reader:
        for name, tensor in tensors.items():
            assert reader.shape(name) == list(tensor.shape)
            assert loaded[name].shape == tensor.shape
            assert np.array_equal(loaded[name], tensor)
