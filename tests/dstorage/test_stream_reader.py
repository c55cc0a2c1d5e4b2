"""init_dstorage, dstorage_file_handle and dstorage_stream_reader on this platform: the POSIX
queue reading into pinned staging buffers from the GPU runtime table, through the fake CUDA
runtime and under the host fallback. Setup is process-wide and permanent, so every scenario runs
in a fresh interpreter and reports back as JSON."""

import errno
import json

import numpy as np
import pytest

from zelkio import cpp

MIB = 1 << 20
STAGING = 64 * MIB


def hresult(bits):
    """A 32-bit HRESULT as last_hresult returns it (signed)."""
    return bits - (1 << 32) if bits & 0x80000000 else bits


E_HANDLE = hresult(0x80070006)
E_INVALIDARG = hresult(0x80070057)

# (file offset, total bytes): sizes around one and two staging buffers, at aligned and odd offsets.
READS = [
    (0, 0),
    (0, 1),
    (5, STAGING - 1),
    (0, STAGING),
    (3, STAGING + 1),
    (4096, 2 * STAGING),
    (7, 2 * STAGING + 9),
]
FILE_SIZE = 2 * STAGING + 4096 + 16

SCENARIO = r"""
import ctypes, hashlib, json, os, sys
from zelkio import cpp

runtime, path, other_path = sys.argv[1], sys.argv[2], sys.argv[3]
reads = json.loads(sys.argv[4])
GUARD = 64
out = {}
if runtime:
    cpp.load_library_functions(runtime)
fake = None
if runtime.endswith("libfakecudart.so"):
    from fake_gpu import FakeGpu
    fake = FakeGpu(runtime)
alloc = cpp.gpu_malloc if fake else cpp.cpu_malloc
data = open(path, "rb").read()

def read_into(reader, fh, offset, size):
    base = alloc(size + 2 * GUARD)
    ctypes.memset(base, 0xEE, size + 2 * GUARD)
    result = reader.read_to_cuda(fh, base + GUARD, offset, size)
    got = ctypes.string_at(base, size + 2 * GUARD)
    return dict(result=result, guards=got[:GUARD] + got[-GUARD:] == b"\xee" * 2 * GUARD,
                same=hashlib.sha256(got[GUARD:-GUARD]).digest() == hashlib.sha256(data[offset:offset + size]).digest(),
                untouched=got[GUARD:-GUARD] == b"\xee" * size)

def open_fds():
    return len(os.listdir("/proc/self/fd"))

out["init"] = cpp.init_dstorage()
fh = cpp.dstorage_file_handle()
out["open"] = fh.open(path)
reader = cpp.dstorage_stream_reader()
out["ready"] = reader.is_ready()
out["new_hresult"] = reader.last_hresult()
if fake:
    fake.reset()
out["reads"] = [read_into(reader, fh, offset, size) for offset, size in reads]
if fake:
    out["memcpy_calls"], out["memcpy_kind"] = fake.calls("cudaMemcpy"), fake.last_memcpy_kind()

out["past_end"] = read_into(reader, fh, len(data) - 10, 100)
out["past_end_hresult"] = reader.last_hresult()
out["after_failure"] = read_into(reader, fh, 0, 100)
out["hresult_kept"] = reader.last_hresult()

empty = cpp.dstorage_file_handle()
out["no_file"] = read_into(reader, empty, 0, 10)
out["no_file_hresult"] = reader.last_hresult()
out["wrapping"] = reader.read_to_cuda(fh, 4096, 2**64 - 1, 2)
out["wrapping_hresult"] = reader.last_hresult()

out["open_empty"] = empty.open("")
out["open_missing"] = empty.open(path + ".missing")
empty.close()
empty.close()
before = open_fds()
reopened = cpp.dstorage_file_handle()
reopened.open(path)
out["reopen"] = reopened.open(other_path)
out["reopened_fds"] = open_fds() - before
out["reads_second_file"] = read_into(reader, reopened, 0, 4)["result"]
other = open(other_path, "rb").read()
del reopened
out["fds_after_del"] = open_fds() - before

if fake:
    fake.reset()
reader.close()
reader.close()
out["closed"] = dict(ready=reader.is_ready(), result=reader.read_to_cuda(fh, 4096, 0, 10))
if fake:
    out["freed"] = fake.calls("cudaFreeHost")
fh.close()
fh.close()
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("stream")
    path, other = directory / "data.bin", directory / "other.bin"
    # Random bytes without the guard byte 0xEE, so a read always changes what it writes over.
    data = np.random.default_rng(16).integers(0, 255, FILE_SIZE, dtype=np.uint8)
    data[data == 0xEE] = 0xFF
    path.write_bytes(data.tobytes())
    other.write_bytes(b"other")
    return str(path), str(other)


@pytest.fixture(scope="module", params=["fake-cuda", "host-fallback"])
def scenario(request, fake_gpu_libs, run_python, files):
    runtime = str(fake_gpu_libs.cuda) if request.param == "fake-cuda" else "/nonexistent/libcudart.so"
    arguments = ["scenario", runtime, *files, json.dumps(READS)]
    result = run_python(f"import sys; sys.argv = {arguments!r}\n" + SCENARIO, timeout=300)
    assert result.returncode == 0, result.stderr
    return request.param, json.loads(result.stdout), result.stderr


def test_setup_opens_and_builds_a_ready_reader(scenario):
    _, out, _ = scenario
    assert (out["init"], out["open"], out["ready"], out["new_hresult"]) == (
        "ok",
        True,
        True,
        0,
    )


@pytest.mark.parametrize("index", range(len(READS)), ids=[f"at{o}-{s}" for o, s in READS])
def test_reads_land_whole_at_their_offsets(scenario, index):
    _, out, _ = scenario
    assert out["reads"][index] == {
        "result": READS[index][1],
        "guards": True,
        "same": True,
        "untouched": READS[index][1] == 0,
    }


@pytest.mark.parametrize("scenario", ["fake-cuda"], indirect=True)
def test_one_copy_per_staging_chunk(scenario):
    _, out, _ = scenario
    chunks = sum(-(-size // STAGING) for _, size in READS)
    assert (out["memcpy_calls"], out["memcpy_kind"]) == (chunks, 4)


@pytest.mark.parametrize(
    "case, expected",
    [
        ("past_end", {"result": -2, "hresult": hresult(0x80070000 | errno.ENODATA)}),
        ("no_file", {"result": -2, "hresult": E_HANDLE}),
    ],
)
def test_storage_failures_report_their_code_and_copy_nothing(scenario, case, expected):
    _, out, _ = scenario
    assert out[case]["result"] == expected["result"]
    assert out[case]["untouched"] and out[case]["guards"]
    assert out[f"{case}_hresult"] == expected["hresult"]


def test_a_failure_neither_sticks_nor_clears_last_hresult(scenario):
    _, out, _ = scenario
    assert out["after_failure"]["result"] == 100 and out["after_failure"]["same"]
    assert out["hresult_kept"] == hresult(0x80070000 | errno.ENODATA)


def test_wrapping_range_is_refused(scenario):
    _, out, _ = scenario
    assert (out["wrapping"], out["wrapping_hresult"]) == (-2, E_INVALIDARG)


def test_handle_open_close_and_lifetime(scenario):
    _, out, _ = scenario
    assert (out["open_empty"], out["open_missing"]) == (False, False)
    # Opening again closes the first file; dropping the handle without close closes the second.
    assert (
        out["reopen"],
        out["reopened_fds"],
        out["reads_second_file"],
        out["fds_after_del"],
    ) == (True, 1, 4, 0)


def test_closed_reader_is_not_ready_and_frees_its_staging(scenario):
    kind, out, stderr = scenario
    assert out["closed"] == {"ready": False, "result": -1}
    if kind == "fake-cuda":
        assert out["freed"] == 2
    assert stderr == ""


BEFORE_SETUP = r"""
import json
from zelkio import cpp
out = {"texts": [cpp.init_dstorage(), cpp.init_dstorage(0, 0, "", ""),
                 cpp.init_dstorage(device_id=1, d3d12_device_ptr=5, cudart_dll="x", dstorage_dll_dir="/d")]}
fh = cpp.dstorage_file_handle()
out["open"] = fh.open("/dev/null")
reader = cpp.dstorage_stream_reader()
out["ready"] = reader.is_ready()
out["read"] = reader.read_to_cuda(fh=fh, dst_cuda_ptr=0, file_offset=0, total_bytes=0)
out["hresult"] = reader.last_hresult()
print(json.dumps(out))
"""


def test_before_setup_nothing_is_ready(run_python):
    result = run_python(BEFORE_SETUP)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "texts": ["GPU runtime functions not loaded"] * 3,
        "open": False,
        "ready": False,
        "read": -1,
        "hresult": 0,
    }
    assert result.stderr == "dstorage_stream_reader: GlobalDStorageState not initialized (dev=(nil), factory=(nil))\n"


RUNTIME_FAILURES = r"""
import ctypes, json, sys
from fake_gpu import FakeGpu
from zelkio import cpp

runtime, path = sys.argv[1], sys.argv[2]
cpp.load_library_functions(runtime)
fake = FakeGpu(runtime)
out = {}
fake.fail("cudaSetDevice", 101)
out["refused"] = cpp.init_dstorage(3)
fake.fail("cudaSetDevice", 0)
out["accepted"] = [cpp.init_dstorage(2), fake.last_device()]
calls = fake.calls("cudaSetDevice")
out["again"] = [cpp.init_dstorage(7), fake.calls("cudaSetDevice") - calls]

fake.reset()
fake.fail("cudaHostAlloc", 2, after=1)
half_built = cpp.dstorage_stream_reader()
out["half_built"] = dict(ready=half_built.is_ready(), freed=fake.calls("cudaFreeHost"), device=fake.last_device())
half_built.close()
fake.reset()

fh = cpp.dstorage_file_handle()
fh.open(path)
reader = cpp.dstorage_stream_reader()
size = 64 << 20
dst = cpp.gpu_malloc(2 * size)
ctypes.memset(dst, 0xEE, 2 * size)
fake.fail("cudaMemcpy", 700, after=1)
out["copy_fails"] = reader.read_to_cuda(fh, dst, 0, 2 * size)
data = open(path, "rb").read(2 * size)
out["first_chunk_written"] = ctypes.string_at(dst, size) == data[:size]
out["second_chunk_untouched"] = ctypes.string_at(dst + size, size) == b"\xee" * size
out["hresult"] = reader.last_hresult()
print(json.dumps(out))
"""


def test_runtime_failures_through_the_fake_runtime(fake_gpu_libs, run_python, files):
    arguments = ["failures", str(fake_gpu_libs.cuda), files[0]]
    result = run_python(f"import sys; sys.argv = {arguments!r}\n" + RUNTIME_FAILURES, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "refused": "cudaSetDevice failed: 101",
        "accepted": ["ok", 2],
        "again": ["ok", 0],
        # The reader binds the device of the setup before it allocates.
        "half_built": {"ready": False, "freed": 1, "device": 2},
        "copy_fails": -3,
        "first_chunk_written": True,
        "second_chunk_untouched": True,
        "hresult": 0,
    }
    assert result.stderr == (
        "dstorage_stream_reader: cudaHostAlloc[1] failed err=2\ndstorage_stream_reader: cudaMemcpy failed err=700\n"
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.read_to_cuda(None, 0, 0, 1),
        lambda r: r.read_to_cuda(cpp.dstorage_file_handle(), 0, -1, 1),
        lambda r: r.read_to_cuda(cpp.dstorage_file_handle(), 0, 0, -1),
        lambda r: r.read_to_cuda(cpp.dstorage_file_handle(), -8, 0, 1),
    ],
    ids=["none-handle", "negative-offset", "negative-size", "negative-destination"],
)
def test_binding_refuses_what_does_not_convert(call, capfd):
    reader = cpp.dstorage_stream_reader()
    with pytest.raises(TypeError):
        call(reader)
