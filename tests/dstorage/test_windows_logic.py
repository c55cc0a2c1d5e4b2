"""The Windows streaming logic (setup, file handle, stream reader over DirectStorage and D3D12),
run on this machine over a scripted Windows: <build dir>/native/dstorage_script prints every platform
call it receives, with the logic's own error lines, and answers as its script says."""

import re
import subprocess

import pytest

from native_tools import NATIVE_DIR

SCRIPT = NATIVE_DIR / "dstorage_script"
MIB = 1 << 20
DST = 0x100000000

SETUP_TRACE = [
    r"LoadLibraryExW dstoragecore.dll 0x1000 -> dstoragecore.dll",
    r"LoadLibraryExW dstorage.dll 0x1000 -> dstorage.dll",
    "GetProcAddress dstorage.dll DStorageGetFactory",
    "GetProcAddress dstorage.dll DStorageSetConfiguration1",
    "cudaSetDevice 0",
    "LoadLibraryExW d3d12.dll 0x800 -> d3d12.dll",
    "LoadLibraryExW dxgi.dll 0x800 -> dxgi.dll",
    "GetProcAddress d3d12.dll D3D12CreateDevice",
    "GetProcAddress dxgi.dll CreateDXGIFactory1",
    "CreateDXGIFactory1 -> dxgi-factory",
    "EnumAdapters1 0 -> adapter0",
    "GetDesc1 adapter0 -> flags=0",
    "Release dxgi-factory",
    "D3D12CreateDevice adapter0 0xB000 -> device",
    "Release adapter0",
    # The configuration applies only before the factory is first obtained.
    "DStorageSetConfiguration1 NumSubmitThreads=8",
    "DStorageGetFactory -> factory",
    "SetStagingBufferSize 268435456",
    "init -> ok",
]


def run(*lines, teardown=False):
    """The trace of the script; with teardown, also what is released after its last line."""
    done = subprocess.run([SCRIPT], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    trace = done.stdout.splitlines()
    return trace if teardown else trace[: trace.index("end")]


def lines_of(trace, *prefixes):
    return [line for line in trace if line.startswith(prefixes)]


def unreleased(trace):
    """Objects the trace created and never released, closed or destroyed (modules are kept)."""
    created = [
        m.group(1)
        for line in trace
        if (m := re.search(r"^(?:Create|Open|D3D12Create|DStorageGet|cudaImport)\S* .*-> ([a-z][\w-]*)$", line))
    ]
    gone = {line.split()[1] for line in lines_of(trace, "Release ", "CloseHandle ", "cudaDestroyExternalMemory ")}
    return [name for name in created if name not in gone]


def test_setup_runs_its_steps_in_order():
    # The platform lets go of its factory and device when it goes away.
    assert run("init 0 0 -", teardown=True) == [*SETUP_TRACE, "end", "Release factory", "Release device"]


@pytest.mark.parametrize(
    "directory, core, main, flags",
    [
        ("-", "dstoragecore.dll", "dstorage.dll", "0x1000"),
        ("C:\\rt", "C:\\rt\\dstoragecore.dll", "C:\\rt\\dstorage.dll", "0x1100"),
        ("C:\\rt\\", "C:\\rt\\dstoragecore.dll", "C:\\rt\\dstorage.dll", "0x1100"),
        ("C:/rt/", "C:/rt/dstoragecore.dll", "C:/rt/dstorage.dll", "0x1100"),
    ],
    ids=["default-search", "plain", "backslash", "slash"],
)
def test_library_paths_core_first(directory, core, main, flags):
    loads = lines_of(run(f"init 0 0 {directory}"), "LoadLibraryExW")
    assert loads[:2] == [
        f"LoadLibraryExW {core} {flags} -> dstoragecore.dll",
        f"LoadLibraryExW {main} {flags} -> dstorage.dll",
    ]


@pytest.mark.parametrize(
    "script, text",
    [
        (["fail LoadLibraryExW 126 dstoragecore.dll"], "Failed to load dstorage.dll or dstoragecore.dll"),
        (["fail LoadLibraryExW 126 dstorage.dll"], "Failed to load dstorage.dll or dstoragecore.dll"),
        (["missing DStorageGetFactory"], "Failed to load dstorage.dll or dstoragecore.dll"),
        (["no-interop"], "CUDA external memory functions not loaded"),
        (["fail cudaSetDevice 101"], "cudaSetDevice failed: 101"),
        (["fail LoadLibraryExW 126 d3d12.dll"], "Failed to load d3d12.dll: 126"),
        (["fail LoadLibraryExW 193 dxgi.dll"], "Failed to load dxgi.dll: 193"),
        (["missing D3D12CreateDevice"], "d3d12.dll does not export D3D12CreateDevice"),
        (["missing CreateDXGIFactory1"], "dxgi.dll does not export CreateDXGIFactory1"),
        (["fail CreateDXGIFactory1 0x80004005"], "CreateDXGIFactory1 failed"),
        (["adapters 2"], "No hardware D3D12 adapter found"),
        (["adapters"], "No hardware D3D12 adapter found"),
        (["fail D3D12CreateDevice 0x887A0004"], "D3D12CreateDevice failed"),
        (["fail DStorageGetFactory 0x80004005"], "DStorageGetFactory failed"),
        (["fail SetStagingBufferSize 0x80070057"], "SetStagingBufferSize(268435456) failed: hr=0x80070057"),
        (["fail SetStagingBufferSize 0x8000000A"], "SetStagingBufferSize(268435456) failed: hr=0x8000000A"),
    ],
    ids=[
        "no-core",
        "no-dstorage",
        "no-factory-export",
        "no-interop",
        "set-device",
        "no-d3d12",
        "no-dxgi",
        "no-create-device",
        "no-dxgi-factory-export",
        "dxgi-factory",
        "software-only",
        "no-adapter",
        "create-device",
        "get-factory",
        "staging-size",
        "staging-size-upper-hex",
    ],
)
def test_setup_failures_are_returned_texts_and_leave_readers_unready(script, text):
    trace = run(*script, "init 0 0 -", "reader", "open C:\\m.bin", "read 0 10 0x1000")
    assert f"init -> {text}" in trace
    assert trace[-4].startswith("dstorage_stream_reader: GlobalDStorageState not initialized (dev=")
    assert trace[-3:] == ["reader -> not ready", "open -> false", "read -> -1"]
    assert not lines_of(trace, "CreateQueue", "OpenFile")


def test_core_library_missing_stops_before_dstorage_dll():
    trace = run("fail LoadLibraryExW 126 dstoragecore.dll", "init 0 0 C:\\rt")
    assert trace == [
        "LoadLibraryExW C:\\rt\\dstoragecore.dll 0x1100 -> null",
        "init -> Failed to load dstorage.dll or dstoragecore.dll",
    ]


def test_software_adapters_are_skipped_and_released():
    trace = run("adapters 2 2 0", "init 0 0 -")
    assert lines_of(trace, "EnumAdapters1", "GetDesc1", "Release", "D3D12CreateDevice") == [
        "EnumAdapters1 0 -> adapter0",
        "GetDesc1 adapter0 -> flags=2",
        "Release adapter0",
        "EnumAdapters1 1 -> adapter1",
        "GetDesc1 adapter1 -> flags=2",
        "Release adapter1",
        "EnumAdapters1 2 -> adapter2",
        "GetDesc1 adapter2 -> flags=0",
        "Release dxgi-factory",
        "D3D12CreateDevice adapter2 0xB000 -> device",
        "Release adapter2",
    ]


def test_adopted_device_skips_d3d12_and_dxgi():
    trace = run("init 0 0x5000 -", "reader")
    assert not [line for line in trace if "d3d12" in line or "dxgi" in line.lower() or "Adapter" in line]
    assert "AddRef 0x5000" in trace
    assert "CreateQueue 0x5000 capacity=8192 priority=1 name=fs_stream -> queue" in trace


def test_configuration_entry_is_optional():
    trace = run("missing DStorageSetConfiguration1", "init 0 0 -")
    assert trace[-1] == "init -> ok"
    assert not lines_of(trace, "DStorageSetConfiguration1")


def test_second_setup_touches_nothing_and_a_failed_one_is_retried():
    assert run("init 0 0 -", "init 3 0x5000 C:\\other") == [*SETUP_TRACE, "init -> ok"]
    trace = run("fail cudaSetDevice 101 1", "init 0 0 -", "init 0 0 -")
    assert trace[4:6] == ["cudaSetDevice 0 -> 101", "init -> cudaSetDevice failed: 101"]
    assert trace[6:] == SETUP_TRACE


@pytest.mark.parametrize(
    "failure, line",
    [
        ("CreateQueue 0x80070005", "CreateQueue failed hr=0x80070005"),
        ("CreateFence 0x8007000E", "CreateFence failed hr=0x8007000E"),
        ("CreateCommittedResource 0x8007000E 1", "CreateCommittedResource[0] failed hr=0x8007000E"),
        ("CreateCommittedResource 0x8007000E 2", "CreateCommittedResource[1] failed hr=0x8007000E"),
        ("CreateSharedHandle 0x80070005 2", "CreateSharedHandle[1] failed"),
        ("cudaImportExternalMemory 2 1", "cudaImportExternalMemory[0] failed err=2"),
        ("cudaExternalMemoryGetMappedBuffer 1 2", "cudaExternalMemoryGetMappedBuffer[1] failed err=1"),
    ],
    ids=["queue", "fence", "resource-0", "resource-1", "shared-handle-1", "import-0", "map-1"],
)
def test_reader_construction_failures(failure, line):
    trace = run(
        f"fail {failure}",
        "init 0 0 -",
        "reader",
        "open C:\\m.bin",
        "read 0 10 0x1000",
        "close-reader",
        "close-reader",
        "is-ready",
        teardown=True,
    )
    assert f"dstorage_stream_reader: {line}" in trace
    after = trace[trace.index(f"dstorage_stream_reader: {line}") + 1 :]
    assert lines_of(after, "reader", "read", "close-reader", "is-ready") == [
        "reader -> not ready",
        "read -> -1",
        "close-reader",
        "close-reader",
        "is-ready -> false",
    ]
    assert unreleased(trace) == []


def requests_and_copies(trace):
    return lines_of(trace, "EnqueueRequest", "cudaMemcpy")


@pytest.mark.parametrize(
    "offset, total, expected",
    [
        (0, 64 * MIB, [("file1", 0, 64 * MIB, "resource1")]),
        (0, 64 * MIB + 1, [("file1", 0, 64 * MIB, "resource1"), ("file1", 64 * MIB, 1, "resource2")]),
        (
            4096,
            200 * MIB,
            [("file1", 4096 + k * 64 * MIB, 8 * MIB if k == 3 else 64 * MIB, f"resource{k % 2 + 1}") for k in range(4)],
        ),
        (0, 0, []),
    ],
    ids=["64MiB", "64MiB+1", "200MiB", "empty"],
)
def test_reads_are_chunked_over_two_slots(offset, total, expected):
    trace = run("init 0 0 -", "reader", "open C:\\m.bin", f"read {offset} {total} {DST:#x}")
    assert trace[-1] == f"read -> {total}"
    requests = [f"EnqueueRequest {file} offset={at} size={size} -> {resource}" for file, at, size, resource in expected]
    copies, done = [], 0
    for _, _, size, resource in expected:
        copies.append(f"cudaMemcpy 0x{DST + done:X} mapped-{resource} {size} kind=3")
        done += size
    # Chunk k is submitted before chunk k - 1 is waited for and copied out.
    interleaved = requests[:1] + [line for k in range(1, len(requests)) for line in (requests[k], copies[k - 1])]
    assert requests_and_copies(trace) == interleaved + copies[-1:]


def test_fence_values_continue_across_reads_and_waits_use_one_event_each():
    trace = run("init 0 0 -", "reader", "open C:\\m.bin", f"read 0 {128 * MIB} 0x1000", f"read 0 {64 * MIB + 5} 0x1000")
    assert lines_of(trace, "EnqueueSignal") == [f"EnqueueSignal fence {v}" for v in range(1, 5)]
    assert lines_of(trace, "CreateEventA") == [f"CreateEventA -> event{v}" for v in range(1, 5)]
    assert len(lines_of(trace, "CloseHandle event")) == 4
    eager = run("eager-fence", "init 0 0 -", "reader", "open C:\\m.bin", f"read 0 {128 * MIB} 0x1000")
    assert eager[-1] == f"read -> {128 * MIB}" and not lines_of(eager, "CreateEventA")


@pytest.mark.parametrize(
    "script, read, result, hresult, copies",
    [
        (["fail EnqueueRequest 0x80070026 2"], f"read 0 {200 * MIB} 0x1000", -2, "0x80070026", 1),
        (["fail EnqueueRequest 0x80070026 1"], "read 0 10 0x1000", -2, "0x80070026", 0),
        (["fail cudaMemcpy 700 2"], f"read 0 {200 * MIB} 0x1000", -3, "0x00000000", 2),
        ([], f"read {2**64 - 1} 2 0x1000", -2, "0x80070057", 0),
        ([], f"read 0 2 {2**64 - 1}", -2, "0x80070057", 0),
        (["close-file"], "read 0 10 0x1000", -2, "0x80070006", 0),
    ],
    ids=[
        "second-request-fails",
        "only-request-fails",
        "second-copy-fails",
        "wrapping-offset",
        "wrapping-destination",
        "no-file",
    ],
)
def test_read_failures(script, read, result, hresult, copies):
    trace = run("init 0 0 -", "reader", "hresult", "open C:\\m.bin", *script, read, "hresult")
    assert trace[trace.index("reader -> ready") + 1] == "hresult -> 0x00000000"
    assert trace[-2:] == [f"read -> {result}", f"hresult -> {hresult}"]
    assert len(lines_of(trace, "cudaMemcpy")) == copies
    assert ("dstorage_stream_reader: cudaMemcpy failed err=700" in trace) == (result == -3)


def test_file_handle_open_close():
    trace = run(
        "open C:\\early.bin", "init 0 0 -", "open -", "open C:\\a.bin", "open C:\\b.bin", "close-file", "close-file"
    )
    assert trace[0] == "open -> false"
    assert trace[len(SETUP_TRACE) + 1 :] == [
        "open -> false",
        "OpenFile C:\\a.bin -> file1",
        "open -> true",
        "IDStorageFile::Close file1",
        "Release file1",
        "OpenFile C:\\b.bin -> file2",
        "open -> true",
        "IDStorageFile::Close file2",
        "Release file2",
        "close-file",
        "close-file",
    ]
    assert lines_of(run("init 0 0 -", "fail OpenFile 0x80070002", "open C:\\gone.bin"), "open") == ["open -> false"]


def test_close_releases_in_order_and_everything_once():
    trace = run("init 0 0 -", "reader", "close-reader", "close-reader", "is-ready", teardown=True)
    close = trace[trace.index("reader -> ready") + 1 :]
    assert close == [
        "cudaDestroyExternalMemory extmem-resource1",
        "Release resource1",
        "CloseHandle shared-resource1",
        "cudaDestroyExternalMemory extmem-resource2",
        "Release resource2",
        "CloseHandle shared-resource2",
        "IDStorageQueue::Close queue",
        "Release queue",
        "Release fence",
        "close-reader",
        "close-reader",
        "is-ready -> false",
        "end",
        "Release factory",
        "Release device",
    ]
    assert unreleased(trace) == []


def test_a_retry_releases_the_device_and_factory_of_the_failed_attempt():
    trace = run("fail SetStagingBufferSize 0x80004005 1", "init 0 0 -", "init 0 0 -")
    assert trace[-1] == "init -> ok"
    assert lines_of(trace, "Release device", "Release factory", "D3D12CreateDevice", "DStorageGetFactory") == [
        "D3D12CreateDevice adapter0 0xB000 -> device",
        "DStorageGetFactory -> factory",
        "D3D12CreateDevice adapter0 0xB000 -> device",
        "Release device",
        "DStorageGetFactory -> factory",
        "Release factory",
    ]
