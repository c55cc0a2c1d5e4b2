import os
import re

import pytest
from zelk_builder import ARRAY, BOOL, STRING, UINT32, UINT64, container, pair, parse_file, tensor, text_pair

from file_size_limit import run_with_file_size_limit
from zelkio import cpp

CAST_ERROR = "Unable to cast Python instance of type <class '{}'> to C++ type"


@pytest.fixture
def source(tmp_path):
    """A source file holding bytes 0..255 repeated; returns its path."""
    path = tmp_path / "source.bin"
    path.write_bytes(bytes(range(256)) * 4)
    return str(path)


def entry(source, name="w", shape=(2,), dtype="F32", payload_offset=0, src_offset=0, **extra):
    return {
        "name": name,
        "logical_dtype": dtype,
        "shape": list(shape),
        "payload_offset": payload_offset,
        "src_filename": source,
        "src_offset": src_offset,
        **extra,
    }


def test_written_bytes_match_the_layout_exactly(tmp_path, source):
    out = tmp_path / "out.zelk"
    sha = bytes(range(32))
    tensors = [
        entry(source, "a", (2, 3), "F32", 0, 0),
        entry(
            source,
            "b",
            (8,),
            "U8",
            24,
            100,
            stored_nbytes=5,
            tensor_flags=1,
            compression_codec=1,
            checksum_type=2,
            checksum=sha,
        ),
        entry(
            source,
            "c",
            (4,),
            "BF16",
            29,
            7,
            storage_format="raw_dense",
            shuffle_elem_size=0,
            checksum_type=1,
            checksum="\x01\x02\x03\x04" + "\x00" * 28,
        ),
    ]
    metadata = {
        "text": "x",
        "flag": True,
        "small": 2**32 - 1,
        "large": 2**32,
        "names": ["a", "b"],
        "ints": [True, 2],
        "none": [],
        "tuple": ("t",),
    }
    cpp.write_file(str(out), tensors, metadata, 64)
    payload = bytes(range(24)) + bytes(range(100, 105)) + bytes(range(7, 15))
    expected = container(
        [
            tensor("a", [2, 3], "F32", 0),
            tensor("b", [8], "U8", 24, stored_nbytes=5, flags=1, codec=1, checksum_type=2, checksum=sha),
            tensor("c", [4], "BF16", 29, checksum_type=1, checksum=b"\x01\x02\x03\x04" + bytes(28)),
        ],
        [
            text_pair("text", "x"),
            pair("flag", BOOL, 1),
            pair("small", UINT32, 2**32 - 1),
            pair("large", UINT64, 2**32),
            pair("names", ARRAY, (STRING, ["a", "b"])),
            pair("ints", ARRAY, (UINT32, [1, 2])),
            pair("none", ARRAY, (STRING, [])),
            pair("tuple", ARRAY, (STRING, ["t"])),
        ],
        data=payload,
        alignment=64,
    )
    assert out.read_bytes() == expected
    assert os.stat(out).st_mode & 0o777 == 0o644 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_smallest_container_and_an_alignment_the_reader_does_not_know(tmp_path):
    out = tmp_path / "empty.zelk"
    cpp.write_file(str(out), [], {}, 32)
    assert out.read_bytes() == container()
    cpp.write_file(str(out), [], {}, 1)
    assert len(out.read_bytes()) == 24
    with pytest.raises(RuntimeError, match="metadata extends beyond file size$"):
        parse_file(out)


def test_payloads_land_back_to_back_whatever_the_offsets_say(tmp_path, source):
    out = tmp_path / "out.zelk"
    cpp.write_file(str(out), [entry(source, "a", (10,), "U8", 0, 0), entry(source, "b", (6,), "U8", 10, 50)], {}, 32)
    info = parse_file(out)
    data = out.read_bytes()
    assert data[info["header_length"] + 10 :] == bytes(range(50, 56))
    cpp.write_file(str(out), [entry(source, "a", (10,), "U8", 0, 0), entry(source, "b", (6,), "U8", 0, 50)], {}, 32)
    with pytest.raises(RuntimeError, match="tensor payload ranges overlap$"):
        parse_file(out)


def test_large_payload_copies_exactly_inside_and_across_filesystems(tmp_path):
    size = 40 * 1024 * 1024 + 3
    blob = os.urandom(1024 * 1024) * 40 + b"end"
    folders = [tmp_path] + ([p for p in ["/dev/shm"] if os.access(p, os.W_OK)])
    for folder in folders:
        src = os.path.join(folder, f"zelkio-test-{os.getpid()}.bin")
        with open(src, "wb") as f:
            f.write(blob)
        try:
            out = tmp_path / "big.zelk"
            cpp.write_file(str(out), [entry(src, "big", (size,), "U8")], {}, 32)
            assert out.read_bytes()[parse_file(out)["header_length"] :] == blob
        finally:
            os.unlink(src)


FAILURES = [
    # (id, tensors(source), metadata, alignment, exception, message)
    ("alignment-zero-first", lambda s: [{}], {}, 0, RuntimeError, "ZELK alignment must be non-zero"),
    ("float-value", lambda s: [], {"x": 1.5}, 32, RuntimeError, "unsupported ZELKKV metadata value type"),
    ("none-value", lambda s: [], {"x": None}, 32, RuntimeError, "unsupported ZELKKV metadata value type"),
    ("float-list", lambda s: [], {"x": [1.5]}, 32, RuntimeError, "unsupported ZELKKV metadata value type"),
    ("nested-list", lambda s: [], {"x": [[1]]}, 32, RuntimeError, "unsupported ZELKKV metadata value type"),
    (
        "list-item-too-large",
        lambda s: [],
        {"x": [1, 2**32]},
        32,
        RuntimeError,
        "ZELKKV metadata array integer exceeds UINT32",
    ),
    ("negative-int", lambda s: [], {"x": -1}, 32, RuntimeError, CAST_ERROR.format("int")),
    ("int-beyond-u64", lambda s: [], {"x": 2**64}, 32, RuntimeError, CAST_ERROR.format("int")),
    ("str-list-then-int", lambda s: [], {"x": ["a", 1]}, 32, RuntimeError, CAST_ERROR.format("int")),
    ("int-list-then-str", lambda s: [], {"x": [1, "a"]}, 32, RuntimeError, CAST_ERROR.format("str")),
    ("int-key", lambda s: [], {1: "a"}, 32, RuntimeError, CAST_ERROR.format("int")),
    ("same-key-as-str-and-bytes", lambda s: [], {"k": 1, b"k": 2}, 32, RuntimeError, "duplicate metadata key: k"),
    ("tensor-not-dict", lambda s: [["name", "w"]], {}, 32, TypeError, "write_file: every tensor must be a dict"),
    ("name-missing", lambda s: [{"logical_dtype": "F32"}], {}, 32, KeyError, "'name'"),
    (
        "src-missing-even-when-empty",
        lambda s: [{k: v for k, v in entry(s, shape=(0,)).items() if k != "src_offset"}],
        {},
        32,
        KeyError,
        "'src_offset'",
    ),
    ("unknown-dtype", lambda s: [entry(s, dtype="bf16")], {}, 32, RuntimeError, "ZELK tensor uses unknown dtype: bf16"),
    (
        "logical-nbytes-wrong",
        lambda s: [entry(s, logical_nbytes=0)],
        {},
        32,
        RuntimeError,
        "ZELK tensor w logical_nbytes does not match dtype and shape",
    ),
    (
        "checksum-31",
        lambda s: [entry(s, checksum=bytes(31))],
        {},
        32,
        RuntimeError,
        "ZELK tensor checksum must be exactly 32 bytes",
    ),
    (
        "checksum-not-zero",
        lambda s: [entry(s, checksum=b"\x01" + bytes(31))],
        {},
        32,
        RuntimeError,
        "{out}: checksum-less tensor w must use a zero checksum field",
    ),
    (
        "checksum-type-3",
        lambda s: [entry(s, checksum_type=3)],
        {},
        32,
        RuntimeError,
        "{out}: tensor w uses unknown checksum type",
    ),
    ("flags-beyond-u32", lambda s: [entry(s, tensor_flags=2**32)], {}, 32, RuntimeError, CAST_ERROR.format("int")),
    ("shape-item-float", lambda s: [entry(s, shape=(2.0,))], {}, 32, RuntimeError, CAST_ERROR.format("float")),
    (
        "second-tensor-first-fault",
        lambda s: [entry(s), entry(s, "x", dtype="nope"), entry(s, "y", logical_nbytes=1)],
        {},
        32,
        RuntimeError,
        "ZELK tensor uses unknown dtype: nope",
    ),
]


@pytest.mark.parametrize(
    "tensors, metadata, alignment, error, message", [pytest.param(*case[1:], id=case[0]) for case in FAILURES]
)
def test_checks_fail_before_the_output_is_touched(tmp_path, source, tensors, metadata, alignment, error, message):
    out = tmp_path / "existing.zelk"
    out.write_bytes(b"keep me")
    with pytest.raises(error) as failure:
        cpp.write_file(str(out), tensors(source), metadata, alignment)
    text = str(failure.value)
    expected = message.format(out=out)
    assert text.startswith(expected) if expected.startswith("Unable") else text == expected
    assert out.read_bytes() == b"keep me"


def test_failures_after_the_open_leave_the_old_file(tmp_path, source):
    out = tmp_path / "out.zelk"
    out.write_bytes(b"keep me")
    with pytest.raises(RuntimeError, match=f"^{re.escape(str(tmp_path))}: failed to open ZELK file for writing$"):
        cpp.write_file(str(tmp_path), [], {}, 32)
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError, match=f"^{re.escape(missing)}: failed to open tensor source file$"):
        cpp.write_file(str(out), [entry(missing, shape=(0,))], {}, 32)
    with pytest.raises(RuntimeError, match=f"^{re.escape(source)}: failed to read ZELK tensor payload$"):
        cpp.write_file(
            str(out), [entry(source, "a", (4,), "U8", 0, 0), entry(source, "b", (8,), "U8", 4, 1020)], {}, 32
        )
    # The new file takes the place of the old one only once whole.
    assert out.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == sorted(["out.zelk", os.path.basename(source)])


def test_values_are_stored_as_given_for_the_reader_to_judge(tmp_path, source):
    out = tmp_path / "out.zelk"
    cpp.write_file(str(out), [entry(source, tensor_flags=4)], {}, 32)
    with pytest.raises(RuntimeError, match="tensor w has unknown tensor flags$"):
        parse_file(out)
    cpp.write_file(str(out), [entry(source), entry(source)], {}, 32)
    with pytest.raises(RuntimeError, match="duplicate tensor name: w$"):
        parse_file(out)


@pytest.mark.parametrize("limit", [10, 24 + 40, 200])
def test_write_file_reports_a_failed_write_naming_the_output(tmp_path, limit):
    source = tmp_path / "source.bin"
    source.write_bytes(bytes(4096))
    out = tmp_path / "out.zelk"
    tensors = [
        {
            "name": "w",
            "logical_dtype": "U8",
            "shape": [4096],
            "payload_offset": 0,
            "src_filename": str(source),
            "src_offset": 0,
        }
    ]
    printed = run_with_file_size_limit(limit, f"cpp.write_file({str(out)!r}, {tensors!r}, {{'name': 'x' * 20}}, 32)")
    assert printed == f"{out}: failed to write file: File too large\n"
    assert sorted(os.listdir(tmp_path)) == ["source.bin"]
