"""Decoding into GPU memory through the fake CUDA runtime, loaded in a fresh interpreter since a
loaded runtime stays for the life of the process."""

import json

import pytest

from payload_support import COMPRESSED, CRC32, ZERO_FIELD, checksum_field

SCENARIOS = r"""
import json, os, sys
from fake_gpu import FakeGpu
from zelkio import cpp

lib, path = sys.argv[1], sys.argv[2]
scenario = json.loads(sys.argv[3])
cpp.load_library_functions(lib)
fake = FakeGpu(lib)
fd = os.open(path, os.O_RDONLY)
results = {}

def run(name, knobs, call, size):
    fake.reset()
    for entry, code, after in knobs:
        fake.fail(entry, code, after)
    dst = cpp.gpu_malloc(size)
    before = cpp.read_buffer(dst, size)
    try:
        call(dst)
        error = None
    except RuntimeError as e:
        error = str(e)
    results[name] = dict(error=error, bytes=cpp.read_buffer(dst, size).hex(), before=before.hex(),
                         memcpy=fake.calls("cudaMemcpy"), sync=fake.calls("cudaDeviceSynchronize"),
                         kind=fake.last_memcpy_kind())

single = scenario["single"]
decode = lambda dst: cpp.decode_payload_fd(fd, path, "w", *single["args"], bytes.fromhex(single["field"]), dst, True)
run("single", [], decode, single["size"])
run("single-memcpy-fails", [("cudaMemcpy", 3, 0)], decode, single["size"])
run("single-sync-fails", [("cudaDeviceSynchronize", 4, 0)], decode, single["size"])
chunks = [dict(c, checksum=bytes.fromhex(c["checksum"])) for c in scenario["chunks"]]
decode_chunks = lambda dst: cpp.decode_chunks_fd(fd, path, "w", 0, chunks, scenario["chunks_size"], 0, dst, True)
run("chunks", [], decode_chunks, scenario["chunks_size"])
run("chunks-second-memcpy-fails", [("cudaMemcpy", 5, 1)], decode_chunks, scenario["chunks_size"])
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def gpu_results(fake_gpu_libs, run_python, tmp_path_factory, zstd_frame):
    logical = bytes(range(256)) * 16
    frame = zstd_frame(logical)
    raw_chunks = [logical[i : i + 1024] for i in range(0, 3072, 1024)]
    path = tmp_path_factory.mktemp("gpu") / "payloads.bin"
    path.write_bytes(frame + b"".join(raw_chunks))
    chunks = [
        dict(
            tensor_id=0,
            chunk_id=i,
            logical_offset=1024 * i,
            logical_size=1024,
            payload_offset=len(frame) + 1024 * i,
            stored_size=1024,
            codec=0,
            flags=0,
            checksum_type=CRC32,
            checksum=checksum_field(CRC32, raw).hex(),
        )
        for i, raw in enumerate(raw_chunks)
    ]
    scenario = dict(
        single=dict(args=[0, len(frame), len(logical), COMPRESSED, 1, 0, 0], field=ZERO_FIELD.hex(), size=len(logical)),
        chunks=chunks,
        chunks_size=3072,
    )
    arguments = ["scenarios", str(fake_gpu_libs.cuda), str(path), json.dumps(scenario)]
    done = run_python(f"import sys; sys.argv = {arguments!r}\n" + SCENARIOS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), logical


def test_payload_is_copied_host_to_device_then_synchronised(gpu_results):
    results, logical = gpu_results
    single = results["single"]
    assert single["error"] is None
    assert bytes.fromhex(single["bytes"]) == logical
    assert (single["memcpy"], single["sync"], single["kind"]) == (1, 1, 1)


@pytest.mark.parametrize(
    "scenario, message, written",
    [
        ("single-memcpy-fails", "ZELK decode cudaMemcpy HostToDevice failed", False),
        ("single-sync-fails", "ZELK decode cudaDeviceSynchronize failed", True),
    ],
)
def test_runtime_failures(gpu_results, scenario, message, written):
    results, logical = gpu_results
    outcome = results[scenario]
    assert outcome["error"] == message
    assert bytes.fromhex(outcome["bytes"]) == (logical if written else bytes.fromhex(outcome["before"]))


def test_chunks_are_copied_and_synchronised_one_by_one(gpu_results):
    results, logical = gpu_results
    chunks = results["chunks"]
    assert chunks["error"] is None and bytes.fromhex(chunks["bytes"]) == logical[:3072]
    assert (chunks["memcpy"], chunks["sync"]) == (3, 3)


def test_failing_chunk_copy_keeps_earlier_chunks(gpu_results):
    results, logical = gpu_results
    outcome = results["chunks-second-memcpy-fails"]
    assert outcome["error"] == "ZELK decode cudaMemcpy HostToDevice failed"
    after, before = bytes.fromhex(outcome["bytes"]), bytes.fromhex(outcome["before"])
    assert after[:1024] == logical[:1024] and after[1024:] == before[1024:]
    assert (outcome["memcpy"], outcome["sync"]) == (2, 1)
