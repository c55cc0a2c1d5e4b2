import os
import random

import pytest

from payload_support import COMPRESSED, CRC32, NO_CHECKSUM, SHA256, SHUFFLED
from zelkio import cpp

# (flags, shuffle element size, checksum type) of each entry
STORAGE = [
    (0, 0, SHA256),
    (COMPRESSED, 0, CRC32),
    (SHUFFLED, 4, NO_CHECKSUM),
    (COMPRESSED | SHUFFLED, 2, SHA256),
    (SHUFFLED, 1, CRC32),
]


@pytest.fixture
def cache(tmp_path, stored_form):
    """Writes one entry per STORAGE row (layer i, role i % 2) and returns (path, logical bytes, entry dicts)."""

    def build(metadata=None, alignment=32, explicit_checksums=False):
        logical, entries = [], []
        for i, (flags, elem_size, checksum_type) in enumerate(STORAGE):
            data = random.Random(i).randbytes(64) * (i + 1) * 8
            stored, field = stored_form(data, flags, elem_size, checksum_type)
            entry = dict(
                logical_dtype="BF16",
                data=stored,
                shape=[len(data) // 2],
                logical_nbytes=len(data),
                flags=flags,
                codec=flags & COMPRESSED,
                shuffle_elem_size=elem_size,
                checksum_type=checksum_type,
                layer_id=i,
                kv_role=i % 2,
                token_start=16 * i,
                token_count=16,
            )
            if explicit_checksums:
                entry.update(checksum=field, name=f"layer{i}.{'kv'[i % 2]}")
            logical.append(data)
            entries.append(entry)
        path = tmp_path / "cache.zkv"
        cpp.write_kv_file(str(path), iter(entries), metadata or {}, alignment)
        return path, logical, entries

    return build


def entry_arguments(parsed, e):
    """decode_kv_entry_fd's arguments for the parsed entry `e`, from its offset to its checksum field."""
    return [
        parsed["payload_offset"] + e["payload_offset"],
        e["stored_nbytes"],
        e["logical_nbytes"],
        e["flags"],
        e["codec"],
        e["shuffle_elem_size"],
        e["checksum_type"],
        e["checksum"],
    ]


def decode_all(path, parsed, host_destination):
    fd = os.open(path, os.O_RDONLY)
    try:
        out = []
        for e in parsed["entries"]:
            destination = host_destination(e["logical_nbytes"])
            cpp.decode_kv_entry_fd(fd, str(path), e["name"], *entry_arguments(parsed, e), destination.address, False)
            out.append(destination.data)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
        return out
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "settings",
    [dict(), dict(explicit_checksums=True), dict(metadata={"general.alignment": 4096, "model": "m"}, alignment=4096)],
    ids=["defaults", "explicit", "aligned-4096"],
)
def test_round_trip(cache, parse_kv, host_destination, settings):
    path, logical, entries = cache(**settings)
    parsed = parse_kv(path.read_bytes())
    assert parsed["metadata"] == settings.get("metadata", {})
    assert parsed["payload_offset"] % settings.get("alignment", 32) == 0
    assert [(e["layer_id"], e["kv_role"], e["token_start"], e["stored_nbytes"]) for e in parsed["entries"]] == [
        (e["layer_id"], e["kv_role"], e["token_start"], len(e["data"])) for e in entries
    ]
    assert decode_all(path, parsed, host_destination) == logical


def test_mismatch_is_reported_with_the_entry_label(cache, parse_kv, host_destination):
    path, _, _ = cache()
    parsed = parse_kv(path.read_bytes())
    parsed["entries"][1]["checksum"] = bytes(32)
    with pytest.raises(RuntimeError) as error:
        decode_all(path, parsed, host_destination)
    assert str(error.value) == f"{path}: tensor kv.1 ZELKKV entry checksum mismatch"


def test_checksum_argument_must_be_32_bytes():
    with pytest.raises(RuntimeError) as error:
        cpp.decode_kv_entry_fd(-1, "p", "e", 0, 0, 0, 0, 0, 0, 0, bytes(31), 0, False)
    assert str(error.value) == "ZELKKV checksum field must be 32 bytes"


def test_entry_decodes_into_gpu_memory(cache, parse_kv, fake_gpu_libs, run_python):
    path, logical, _ = cache()
    parsed = parse_kv(path.read_bytes())
    e = parsed["entries"][3]
    arguments = entry_arguments(parsed, e)
    done = run_python(f"""
        import os
        from fake_gpu import FakeGpu
        from zelkio import cpp
        cpp.load_library_functions({str(fake_gpu_libs.cuda)!r})
        fake = FakeGpu({str(fake_gpu_libs.cuda)!r})
        fd = os.open({str(path)!r}, os.O_RDONLY)
        dst = cpp.gpu_malloc({e["logical_nbytes"]})
        cpp.decode_kv_entry_fd(fd, "p", "e", *{arguments!r}, dst, True)
        print(cpp.read_buffer(dst, {e["logical_nbytes"]}).hex(), fake.calls("cudaMemcpy"),
              fake.calls("cudaDeviceSynchronize"), fake.last_memcpy_kind())
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [logical[3].hex(), "1", "1", "1"]
