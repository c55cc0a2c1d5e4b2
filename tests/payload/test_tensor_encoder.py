import math
import os
import random

import pytest

from file_size_limit import run_with_file_size_limit
from payload_support import COMPRESSED, NO_CHECKSUM, ZERO_FIELD
from zelkio import cpp

ZSTD, DEFAULT_CODEC = 1, 4294967295
CAST_ERROR = "Unable to cast Python instance of type <class '{}'> to C++ type"
RESULT_KEYS = [
    "name",
    "shape",
    "logical_dtype",
    "storage_format",
    "payload_offset",
    "logical_nbytes",
    "stored_nbytes",
    "tensor_flags",
    "compression_codec",
    "shuffle_elem_size",
    "src_filename",
    "src_offset",
]
NOISE = random.Random(5).randbytes(4096)  # incompressible
ZEROS = bytes(4096)


def tensor(src, nbytes, offset=0, name="w", **extra):
    """An encoder input of `nbytes` U8 bytes at `offset` of `src`."""
    return {
        "name": name,
        "logical_dtype": "U8",
        "shape": [nbytes],
        "logical_nbytes": nbytes,
        "stored_nbytes": nbytes,
        "src_filename": str(src),
        "src_offset": offset,
        **extra,
    }


@pytest.fixture
def source(tmp_path):
    """source.bin: 4096 zero bytes, then 4096 incompressible bytes; returns its path."""
    path = tmp_path / "source.bin"
    path.write_bytes(ZEROS + NOISE)
    return path


@pytest.fixture
def out(tmp_path):
    return tmp_path / "out.bin"


def encode(out, tensors, codec=ZSTD, level=3, min_ratio=1.0):
    return cpp.encode_file_tensors(str(out), tensors, codec, level, min_ratio)


def stored_form(result):
    return result["stored_nbytes"], result["tensor_flags"], result["compression_codec"]


def decoded(out, result, host_destination):
    """The logical bytes of one encoded tensor, through decode_payload_fd."""
    destination = host_destination(result["logical_nbytes"])
    fd = os.open(out, os.O_RDONLY)
    try:
        cpp.decode_payload_fd(
            fd,
            str(out),
            result["name"],
            result["payload_offset"],
            result["stored_nbytes"],
            result["logical_nbytes"],
            result["tensor_flags"],
            result["compression_codec"],
            result["shuffle_elem_size"],
            NO_CHECKSUM,
            ZERO_FIELD,
            destination.address,
            False,
        )
    finally:
        os.close(fd)
    return destination.data


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


FAILURES = [
    # (id, codec, min_ratio, tensors(source), error, message). None of them may touch the output.
    (
        "codec-2-before-bad-ratio",
        2,
        0.0,
        lambda s: ["not looked at"],
        RuntimeError,
        "ZELK compression codec is unknown",
    ),
    ("codec-2", 2, 0.5, lambda s: [], RuntimeError, "ZELK compression codec is unknown"),
    ("codec-negative", -1, 0.5, lambda s: [], TypeError, "encode_file_tensors(): incompatible function arguments"),
    ("codec-beyond-u32", 2**32, 0.5, lambda s: [], TypeError, "encode_file_tensors(): incompatible function arguments"),
    *[
        (
            f"ratio-{ratio}",
            ZSTD,
            ratio,
            lambda s: ["not looked at"],
            RuntimeError,
            "ZELK compression min_ratio must be in (0, 1]",
        )
        for ratio in [0.0, -0.5, 1.0000001, math.nan, math.inf]
    ],
    ("ratio-checked-with-codec-0", 0, 0.0, lambda s: [], RuntimeError, "ZELK compression min_ratio must be in (0, 1]"),
    ("not-a-dict", ZSTD, 0.5, lambda s: [("name", "w")], TypeError, "encode_file_tensors: every tensor must be a dict"),
    ("name-missing", ZSTD, 0.5, lambda s: [without(tensor(s, 8), "name")], KeyError, "'name'"),
    (
        "stored-nbytes-missing",
        ZSTD,
        0.5,
        lambda s: [without(tensor(s, 8), "stored_nbytes")],
        KeyError,
        "'stored_nbytes'",
    ),
    (
        "src-offset-missing-when-empty",
        ZSTD,
        0.5,
        lambda s: [without(tensor(s, 0), "src_offset")],
        KeyError,
        "'src_offset'",
    ),
    ("name-before-src", ZSTD, 0.5, lambda s: [{"src_filename": 1}], KeyError, "'name'"),
    (
        "stored-nbytes-negative",
        ZSTD,
        0.5,
        lambda s: [tensor(s, 8, stored_nbytes=-1)],
        RuntimeError,
        CAST_ERROR.format("int"),
    ),
    ("shape-item-float", ZSTD, 0.5, lambda s: [tensor(s, 8, shape=[8.0])], RuntimeError, CAST_ERROR.format("float")),
    (
        "shape-not-a-sequence",
        ZSTD,
        0.5,
        lambda s: [tensor(s, 8, shape=8)],
        TypeError,
        "object of type 'int' has no len()",
    ),
    ("dtype-int", ZSTD, 0.5, lambda s: [tensor(s, 8, logical_dtype=4)], RuntimeError, CAST_ERROR.format("int")),
    ("offset-beyond-u64", ZSTD, 0.5, lambda s: [tensor(s, 8, 2**64)], RuntimeError, CAST_ERROR.format("int")),
    (
        "second-tensor-missing-source",
        ZSTD,
        0.5,
        lambda s: [tensor(s, 8), without(tensor(s, 8), "src_filename")],
        KeyError,
        "'src_filename'",
    ),
]


@pytest.mark.parametrize(
    "codec, min_ratio, tensors, error, message", [pytest.param(*case[1:], id=case[0]) for case in FAILURES]
)
def test_checks_fail_before_the_output_is_touched(out, source, codec, min_ratio, tensors, error, message):
    out.write_bytes(b"keep me")
    with pytest.raises(error) as failure:
        cpp.encode_file_tensors(str(out), tensors(source), codec, 3, min_ratio)
    text = str(failure.value)
    assert text.startswith(message) if message.startswith(("Unable", "encode_file_tensors()")) else text == message
    assert out.read_bytes() == b"keep me"


def test_codec_0_concatenates_the_raw_bytes(out, source):
    tensors = [tensor(source, 10, 4090, "a"), tensor(source, 4096, 0, "b"), tensor(source, 3, 5000, "c")]
    results = encode(out, tensors, codec=0)
    assert out.read_bytes() == (ZEROS + NOISE)[4090:4100] + ZEROS + NOISE[904:907]
    assert [list(r) for r in results] == [RESULT_KEYS] * 3
    assert results[1] == {
        "name": "b",
        "shape": [4096],
        "logical_dtype": "U8",
        "storage_format": "raw_dense",
        "payload_offset": 10,
        "logical_nbytes": 4096,
        "stored_nbytes": 4096,
        "tensor_flags": 0,
        "compression_codec": 0,
        "shuffle_elem_size": 0,
        "src_filename": str(out),
        "src_offset": 10,
    }
    assert [(r["payload_offset"], r["src_offset"]) for r in results] == [(0, 0), (10, 10), (4106, 4106)]


def test_compressible_bytes_are_stored_compressed_and_decode_back(out, source, host_destination):
    tensors = [
        tensor(source, 4096, 0, "zeros", logical_dtype="F32", shape=(32, 32)),
        tensor(source, 100, 4096, "noise"),
    ]
    results = encode(out, tensors, min_ratio=0.5)
    zeros, noise = results
    assert zeros["tensor_flags"] == COMPRESSED and zeros["compression_codec"] == ZSTD
    assert 0 < zeros["stored_nbytes"] < 100 and zeros["shape"] == [32, 32] and zeros["logical_dtype"] == "F32"
    assert stored_form(noise) == (100, 0, 0) and noise["payload_offset"] == zeros["stored_nbytes"]
    assert os.path.getsize(out) == zeros["stored_nbytes"] + 100
    assert decoded(out, zeros, host_destination) == ZEROS
    assert decoded(out, noise, host_destination) == NOISE[:100]


def test_codec_4294967295_is_codec_1(tmp_path, source):
    tensors = [tensor(source, 6000, 0), tensor(source, 50, 8000)]
    by_one = encode(tmp_path / "one.bin", tensors, codec=ZSTD)
    by_default = encode(tmp_path / "default.bin", tensors, codec=DEFAULT_CODEC)
    assert (tmp_path / "one.bin").read_bytes() == (tmp_path / "default.bin").read_bytes()
    assert [without(r, "src_filename") for r in by_one] == [without(r, "src_filename") for r in by_default]
    assert by_one[0]["tensor_flags"] == COMPRESSED


def test_threshold_keeps_the_compressed_form_up_to_min_ratio(tmp_path, zstd_frame):
    # 1000 bytes: two runs of incompressible bytes, each followed by zeros. Each byte more of the
    # second run adds about one byte to the frame; pick mixes whose frames are 900 and 901 bytes.
    candidates = [
        NOISE[:first] + bytes(60) + NOISE[1000 : 1000 + second] + bytes(140 - first + 800 - second)
        for first in range(800, 880, 10)
        for second in range(60)
    ]
    by_size = {}
    for candidate in candidates:
        by_size.setdefault(len(zstd_frame(candidate, 3)), candidate)
    assert 900 in by_size and 901 in by_size
    source = tmp_path / "mixes.bin"
    source.write_bytes(by_size[900] + by_size[901])
    tensors = [tensor(source, 1000, 0, "900"), tensor(source, 1000, 1000, "901")]
    at_09 = encode(tmp_path / "a.bin", tensors, min_ratio=0.9)
    assert [stored_form(r) for r in at_09] == [(900, 1, 1), (1000, 0, 0)]
    at_1 = encode(tmp_path / "b.bin", tensors, min_ratio=1.0)
    assert [stored_form(r) for r in at_1] == [(900, 1, 1), (901, 1, 1)]
    below = encode(tmp_path / "c.bin", tensors, min_ratio=math.nextafter(0.9, 0))
    assert [stored_form(r) for r in below] == [(1000, 0, 0), (1000, 0, 0)]


@pytest.mark.parametrize("nbytes", [1, 16, 4096])
def test_incompressible_bytes_stay_raw_at_any_ratio(out, source, nbytes):
    (result,) = encode(out, [tensor(source, nbytes, 4096)], min_ratio=1.0)
    assert stored_form(result) == (nbytes, 0, 0)
    assert out.read_bytes() == NOISE[:nbytes]


def test_empty_tensor_writes_nothing_yet_opens_its_source(tmp_path, out, source):
    results = encode(out, [tensor(source, 5, 4096, "a"), tensor(source, 0, 0, "empty"), tensor(source, 7, 4101, "b")])
    assert [(r["payload_offset"], *stored_form(r)) for r in results] == [(0, 5, 0, 0), (5, 0, 0, 0), (5, 7, 0, 0)]
    assert out.read_bytes() == NOISE[:12]
    missing = tmp_path / "missing.bin"
    with pytest.raises(RuntimeError, match=f"^{missing}: failed to open tensor source file$"):
        encode(out, [tensor(missing, 0)])


def test_empty_list_truncates_the_output(out):
    out.write_bytes(b"old bytes")
    assert encode(out, []) == []
    assert out.read_bytes() == b""


def test_output_is_created_with_mode_0644_and_truncated(out, source):
    out.write_bytes(bytes(10000))
    os.chmod(out, 0o600)
    encode(out, [tensor(source, 4, 4096)])
    assert out.read_bytes() == NOISE[:4]
    assert os.stat(out).st_mode & 0o777 == 0o600  # an existing file keeps its bits
    out.unlink()
    mask = os.umask(0o022)
    try:
        encode(out, [tensor(source, 4, 4096)])
    finally:
        os.umask(mask)
    assert os.stat(out).st_mode & 0o777 == 0o644


@pytest.mark.parametrize(
    "given, expected",
    [
        ({}, "raw_dense"),
        ({"storage_format": "raw_dense"}, "raw_dense"),
        ({"storage_format": "chunked_raw_dense"}, "chunked_raw_dense"),
        ({"storage_format": "anything"}, "anything"),
    ],
)
def test_storage_format_defaults_to_raw_dense_and_is_kept(out, source, given, expected):
    (result,) = encode(out, [tensor(source, 8, **given)])
    assert result["storage_format"] == expected


@pytest.mark.parametrize("stored_nbytes", [0, 1, 2**64 - 1])
def test_input_stored_nbytes_is_ignored(out, source, stored_nbytes):
    (result,) = encode(out, [tensor(source, 8, 4096, stored_nbytes=stored_nbytes)])
    assert result["stored_nbytes"] == 8


def test_name_dtype_and_shape_are_copied_unchecked(out, source):
    shape = (3, 2**64 - 1)
    (result,) = encode(out, [tensor(source, 8, name="ünïcode", logical_dtype="not a dtype", shape=shape)])
    assert (result["name"], result["logical_dtype"], result["shape"]) == ("ünïcode", "not a dtype", list(shape))


def test_failures_after_the_open_leave_the_old_file(tmp_path, out, source):
    out.write_bytes(b"keep me")
    missing = tmp_path / "missing.bin"
    tensors = [tensor(source, 4096, 0, "a"), tensor(source, 16, 4096, "b"), tensor(missing, 8, 0, "c")]
    with pytest.raises(RuntimeError, match=f"^{missing}: failed to open tensor source file$"):
        encode(out, tensors)
    short = [tensor(source, 16, 4096, "a"), tensor(source, 2, 8191, "b")]
    with pytest.raises(RuntimeError, match=f"^{source}: failed to read ZELK tensor payload$"):
        encode(out, short)
    # A size no file holds fails on the file's size, before any memory is taken for it.
    with pytest.raises(RuntimeError, match=f"^{source}: failed to read ZELK tensor payload$"):
        encode(out, [tensor(source, 2**63, 0)])
    # The new file takes the place of the old one only once whole.
    assert out.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == sorted([out.name, os.path.basename(source)])

    with pytest.raises(RuntimeError, match=f"^{tmp_path}: failed to open encoded ZELK payload file$"):
        encode(tmp_path, [])


@pytest.mark.unsanitized
def test_tensors_of_one_source_share_one_descriptor(run_python, source, out):
    # The child fills every descriptor slot but two: one for the output, one for the source.
    result = run_python(f"""
        import errno, os, resource
        from zelkio import cpp
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError as error:
            assert error.errno == errno.EMFILE
        os.close(held.pop())
        os.close(held.pop())
        tensors = [{{"name": str(i), "logical_dtype": "U8", "shape": [8], "logical_nbytes": 8, "stored_nbytes": 8,
                    "src_filename": {str(source)!r}, "src_offset": 8 * i}} for i in range(3)]
        print(len(cpp.encode_file_tensors({str(out)!r}, tensors, 1, 3, 1.0)))
        try:
            cpp.encode_file_tensors({str(out)!r}, tensors + [dict(tensors[0], src_filename="/dev/null")], 1, 3, 1.0)
        except RuntimeError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "3\n/dev/null: failed to open tensor source file\n"


@pytest.mark.parametrize("limit", [0, 40, 4096 + 30])
def test_a_failed_write_names_the_output(out, source, limit):
    tensors = [tensor(source, 40, 4096, "a"), tensor(source, 4096, 4096, "b")]
    printed = run_with_file_size_limit(limit, f"cpp.encode_file_tensors({str(out)!r}, {tensors!r}, 0, 3, 1.0)")
    assert printed == f"{out}: failed to write file: File too large\n"
    assert not out.exists()


def test_the_gil_is_released_while_a_source_opens(run_python, tmp_path):
    # Opening a FIFO for reading blocks until a writer comes. The child's main thread waits until
    # the encoder is blocked there, then comes as the writer: it can only run if the encoder let
    # go of the GIL (else the child hangs until the timeout). A pread then fails on the FIFO.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    result = run_python(
        f"""
        import os, threading, time
        from zelkio import cpp
        tensors = [{{"name": "w", "logical_dtype": "U8", "shape": [4], "logical_nbytes": 4, "stored_nbytes": 4,
                    "src_filename": {str(fifo)!r}, "src_offset": 0}}]
        errors = []
        def encode():
            try:
                cpp.encode_file_tensors({str(tmp_path / "out.bin")!r}, tensors, 1, 3, 1.0)
            except RuntimeError as error:
                errors.append(str(error))
        worker = threading.Thread(target=encode)
        worker.start()
        while open(f"/proc/self/task/{{worker.native_id}}/wchan").read() != "wait_for_partner":
            time.sleep(0.001)
        os.close(os.open({str(fifo)!r}, os.O_WRONLY))
        worker.join()
        print(errors)
    """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"['{fifo}: failed to read ZELK tensor payload']\n"
