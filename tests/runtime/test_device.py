import ctypes
import textwrap

import pytest

from zelkio import cpp


def run_ok(run_python, code, env=None):
    result = run_python(code, env)
    assert result.returncode == 0, result.stderr
    return result


def run_on_fake(run_python, library, code):
    """run_ok of `code` in a fresh interpreter that has loaded the fake runtime `library`, with
    `cpp` imported and `fake` its FakeGpu."""
    loaded = f"""
        from fake_gpu import FakeGpu
        from zelkio import cpp
        cpp.load_library_functions({str(library)!r})
        fake = FakeGpu({str(library)!r})
    """
    return run_ok(run_python, textwrap.dedent(loaded) + textwrap.dedent(code))


# ---- before any runtime is loaded (this process never loads one) ----


def test_gpu_helpers_before_load_report_failure_quietly(capfd):
    assert cpp.gpu_malloc(16) == 0
    cpp.gpu_free(1234)  # an empty entry: nothing is called
    assert cpp.is_gds_supported(0) == -1
    assert cpp.get_device_pci_bus(0) == ""
    assert cpp.memcpy_h2d_async(0, 0, 0) == -1
    assert (cpp.init_gds(), cpp.close_gds()) == (0, 0)
    assert capfd.readouterr() == ("", "")


def test_init_and_close_gds_debug_lines(capfd, debug_log):
    assert (cpp.init_gds(), cpp.close_gds()) == (0, 0)
    out = capfd.readouterr().out.splitlines()
    assert [line.rsplit("=", 1)[0] for line in out] == [
        "[DEBUG] init_gds: cuFileDriverOpen",
        "[DEBUG] close_gds: cuFileDriverClose, elapsed",
    ]
    assert all(line.endswith(" us") for line in out)


def test_alignment_and_cpu_blocks():
    assert cpp.get_alignment_size() == 4096
    blocks = [cpp.cpu_malloc(size) for size in (0, 1, 10, 4097, 1 << 20)]
    assert all(block != 0 and block % 4096 == 0 for block in blocks)
    ctypes.memset(blocks[2], 0x5A, 10)
    assert cpp.read_buffer(blocks[2], 10) == b"\x5a" * 10
    for block in blocks:
        cpp.cpu_free(block)
    cpp.cpu_free(0)


def test_cpu_malloc_failure_returns_zero():
    assert cpp.cpu_malloc(2**63) == 0


@pytest.mark.parametrize("node", [-1, 0, 3])
def test_set_numa_node_is_a_successful_no_op(node):
    assert cpp.set_numa_node(node) == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda: cpp.cpu_malloc(-1),
        lambda: cpp.cpu_malloc(2**64),
        lambda: cpp.cpu_malloc(1.0),
        lambda: cpp.cpu_free(-5),
        lambda: cpp.gpu_malloc("8"),
        lambda: cpp.is_gds_supported(2**31),
        lambda: cpp.set_numa_node(-(2**31) - 1),
        lambda: cpp.memcpy_h2d_async(0, 0, -1),
        lambda: cpp.read_buffer(-1, 0),
        lambda: cpp.load_library_functions(5),
    ],
    ids=[
        "cpu_malloc-neg",
        "cpu_malloc-2**64",
        "cpu_malloc-float",
        "cpu_free-neg",
        "gpu_malloc-str",
        "is_gds_supported-i32-overflow",
        "set_numa_node-i32-underflow",
        "memcpy-neg",
        "read_buffer-neg",
        "load-int",
    ],
)
def test_arguments_outside_their_width_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_only_load_library_functions_takes_a_keyword():
    with pytest.raises(TypeError):
        cpp.cpu_malloc(size=8)


# ---- through the fake runtimes ----


def test_gpu_malloc_free_and_async_copy(run_python, fake_gpu_libs):
    result = run_on_fake(
        run_python,
        fake_gpu_libs.cuda,
        """
        import ctypes
        dev = cpp.gpu_malloc(64)
        host = cpp.cpu_malloc(64)
        ctypes.memmove(host, b"x" * 64, 64)
        print(dev != 0, cpp.memcpy_h2d_async(dev, host, 64), fake.last_memcpy_kind(), cpp.read_buffer(dev, 64) == b"x" * 64)
        cpp.gpu_free(dev)
        print(fake.calls("cudaMalloc"), fake.calls("cudaFree"), fake.calls("cudaMemcpyAsync"))
        fake.fail("cudaMalloc", 2)
        fake.fail("cudaMemcpyAsync", 11)
        print(cpp.gpu_malloc(64), cpp.memcpy_h2d_async(dev, host, 64))
    """,
    )
    assert result.stdout.splitlines() == ["True 0 1 True", "1 1 1", "0 11"]


def test_pci_bus_id_through_runtime(run_python, fake_gpu_libs):
    result = run_on_fake(
        run_python,
        fake_gpu_libs.cuda,
        """
        print(cpp.get_device_pci_bus(3))
        fake.fail("cudaDeviceGetPCIBusId", 101)
        print(repr(cpp.get_device_pci_bus(7)))
    """,
    )
    assert result.stdout.splitlines() == ["0000:03:00.0", "''"]
    assert result.stderr == "get_device_pci_bus: cudaDeviceGetPCIBusId failed, deviceId=7, err=101\n"


@pytest.mark.parametrize(
    "version, attribute, expected, attribute_calls",
    [(11020, 0, 1, 0), (11030, 0, 1, 0), (11031, 0, 0, 1), (11031, 1, 1, 1), (12000, 7, 7, 1)],
)
def test_is_gds_supported_by_driver_version(run_python, fake_gpu_libs, version, attribute, expected, attribute_calls):
    result = run_on_fake(
        run_python,
        fake_gpu_libs.cuda,
        f"""
        fake.set_driver_version({version})
        fake.set_attribute_value({attribute})
        print(cpp.is_gds_supported(2), fake.calls("cudaDeviceGetAttribute"), fake.last_attribute())
    """,
    )
    last_attribute = 116 if attribute_calls else -1
    assert result.stdout.split() == [str(expected), str(attribute_calls), str(last_attribute)]


@pytest.mark.parametrize(
    "library, entry, line",
    [
        ("cuda", "cudaDriverGetVersion", "is_gds_supported: cudaDriverGetVersion failed, deviceId=1, err=35\n"),
        ("hip", "hipDriverGetVersion", "is_gds_supported: hipDriverGetVersion failed, deviceId=1, err=35\n"),
        ("cuda", "cudaDeviceGetAttribute", "is_gds_supported: cudaDeviceGetAttribute failed, deviceId=1, err=35\n"),
    ],
)
def test_is_gds_supported_probe_failures(run_python, fake_gpu_libs, library, entry, line):
    result = run_on_fake(
        run_python,
        getattr(fake_gpu_libs, library),
        f"""
        fake.fail({entry!r}, 35)
        print(cpp.is_gds_supported(1))
    """,
    )
    assert (result.stdout, result.stderr) == ("-1\n", line)


def test_is_gds_supported_is_zero_under_hip(run_python, fake_gpu_libs):
    # The storage driver is never found, so HIP never qualifies, whatever its driver version.
    result = run_on_fake(
        run_python,
        fake_gpu_libs.hip,
        """
        fake.set_driver_version(80000000)
        print(cpp.is_gds_supported(0), fake.calls("hipDeviceGetAttribute"))
    """,
    )
    assert result.stdout.split() == ["0", "0"]
