import ctypes.util
import subprocess

import pytest

from zelkio import cpp

LOG = {"ZELKIO_ENABLE_INIT_LOG": ""}


def run_ok(run_python, code, env=None):
    result = run_python(code, env)
    assert result.returncode == 0, result.stderr
    return result


def found_flags(stdout):
    return stdout.strip().splitlines()[-1]


def link_default_names(directory, cudart=None, amdhip=None):
    """A directory for LD_LIBRARY_PATH in which fakes answer to the loader's default names."""
    directory.mkdir(exist_ok=True)
    for name, target in (("libcudart.so", cudart), ("libamdhip64.so", amdhip)):
        if target is not None:
            (directory / name).symlink_to(target)
    return {"LD_LIBRARY_PATH": str(directory)}


def test_nothing_is_loaded_at_import():
    # The in-process tests never load a runtime, so these are the import-time values.
    assert (cpp.is_cuda_found(), cpp.is_hip_found(), cpp.is_cufile_found(), cpp.cufile_version()) == (
        False,
        False,
        False,
        0,
    )


def test_load_cuda_by_path(run_python, fake_gpu_libs):
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.load_library_functions({str(fake_gpu_libs.cuda)!r})
        print(cpp.is_cuda_found(), cpp.is_hip_found(), cpp.is_cufile_found(), cpp.cufile_version())
    """,
        LOG,
    )
    assert found_flags(result.stdout) == "True False False 0"
    path = fake_gpu_libs.cuda
    assert result.stderr == f"[DEBUG] {path}: device count=1\n[DEBUG] loaded: {path} (hip=0)\n"


def test_load_hip_by_keyword_name(run_python, fake_gpu_libs):
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.load_library_functions(cudart_lib_name={str(fake_gpu_libs.hip)!r})
        print(cpp.is_cuda_found(), cpp.is_hip_found())
    """,
        LOG,
    )
    assert found_flags(result.stdout) == "False True"
    assert result.stderr.endswith(f"[DEBUG] loaded: {fake_gpu_libs.hip} (hip=1)\n")


@pytest.mark.parametrize(
    "name, is_hip",
    [("libamdhip64.so.6", True), ("libcudart.so.12", False), ("Hip.so", False), ("hi", False), ("xhipx", True)],
)
def test_hip_is_chosen_by_name(run_python, fake_gpu_libs, tmp_path, name, is_hip):
    # The same libraries under other names, found through the library search so that only the
    # name (not a directory in a path) decides which entry names are looked up.
    (tmp_path / name).symlink_to(fake_gpu_libs.hip if is_hip else fake_gpu_libs.cuda)
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.load_library_functions({name!r})
        print(cpp.is_cuda_found(), cpp.is_hip_found())
    """,
        {**LOG, "LD_LIBRARY_PATH": str(tmp_path)},
    )
    assert found_flags(result.stdout) == ("False True" if is_hip else "True False")
    assert result.stderr.endswith(f"[DEBUG] loaded: {name} (hip={int(is_hip)})\n")


def test_hip_named_library_with_cuda_entries_falls_back(run_python, fake_gpu_libs, tmp_path):
    (tmp_path / "libhip_but_cuda.so").symlink_to(fake_gpu_libs.cuda)
    path = tmp_path / "libhip_but_cuda.so"
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.load_library_functions({str(path)!r})
        print(cpp.is_cuda_found(), cpp.is_hip_found())
    """,
        LOG,
    )
    assert found_flags(result.stdout) == "False False"
    assert result.stderr == f"[DEBUG] No hipGetDeviceCount in {path}, fallback!\n"


def test_empty_name_prefers_cuda(run_python, fake_gpu_libs, tmp_path):
    env = {**LOG, **link_default_names(tmp_path / "libs", cudart=fake_gpu_libs.cuda, amdhip=fake_gpu_libs.hip)}
    result = run_ok(
        run_python,
        """
        from zelkio import cpp
        cpp.load_library_functions()
        print(cpp.is_cuda_found(), cpp.is_hip_found())
    """,
        env,
    )
    assert found_flags(result.stdout) == "True False"
    assert result.stderr == "[DEBUG] libcudart.so: device count=1\n[DEBUG] loaded: libcudart.so (hip=0)\n"


def test_empty_name_tries_hip_after_cuda_without_devices(run_python, fake_gpu_libs, tmp_path):
    env = {**LOG, **link_default_names(tmp_path / "libs", cudart=fake_gpu_libs.zero_devices, amdhip=fake_gpu_libs.hip)}
    result = run_ok(
        run_python,
        """
        from zelkio import cpp
        cpp.load_library_functions("")
        print(cpp.is_cuda_found(), cpp.is_hip_found())
    """,
        env,
    )
    assert found_flags(result.stdout) == "False True"
    assert result.stderr == (
        "[DEBUG] libcudart.so: device count=0\n"
        "[DEBUG] libamdhip64.so: device count=1\n"
        "[DEBUG] loaded: libamdhip64.so (hip=1)\n"
    )


# After a fallback the GPU table copies host memory, allocates aligned host blocks, gives an
# empty PCI id and still has no asynchronous copy, no device allocation and no driver version.
FALLBACK_CHECK = """
    from zelkio import cpp
    cpp.load_library_functions({name!r})
    src, dst, tmp = cpp.cpu_malloc(8), cpp.cpu_malloc(8), cpp.cpu_malloc(8)
    ctypes.memmove(src, b"abcdefgh", 8)
    ctypes.memset(dst, 0, 8)
    buf = cpp.gds_device_buffer(src, 8, True)
    print(buf.memmove(4, 0, cpp.gds_device_buffer(tmp, 8, False), 4), cpp.read_buffer(src, 8))
    print(cpp.get_device_pci_bus(0) == "", cpp.memcpy_h2d_async(dst, src, 8), cpp.gpu_malloc(8),
          cpp.is_gds_supported(0))
    print(cpp.is_cuda_found(), cpp.is_hip_found())
"""


def run_fallback(run_python, name, env):
    result = run_ok(run_python, "import ctypes\n" + FALLBACK_CHECK.format(name=name).replace("\n    ", "\n"), env)
    assert result.stdout.splitlines() == ["0 b'abcdabcd'", "True -1 0 -1", "False False"]
    return result


def test_fallback_when_no_runtime_is_installed(run_python, tmp_path):
    # An empty LD_LIBRARY_PATH directory cannot hide the real libcudart.so found through the
    # system cache, so name libraries that surely do not exist.
    missing = tmp_path / "libcudart_missing.so"
    result = run_fallback(run_python, str(missing), LOG)
    assert result.stderr == f"[DEBUG] {missing} is not installed. fallback\n"


def test_fallback_after_zero_devices(run_python, fake_gpu_libs):
    result = run_fallback(run_python, str(fake_gpu_libs.zero_devices), LOG)
    assert result.stderr == f"[DEBUG] {fake_gpu_libs.zero_devices}: device count=0\n"


def test_failing_device_count_counts_as_zero_devices(run_python, fake_gpu_libs):
    result = run_ok(
        run_python,
        f"""
        from fake_gpu import FakeGpu
        from zelkio import cpp
        FakeGpu({str(fake_gpu_libs.cuda)!r}).fail("cudaGetDeviceCount", 100)
        cpp.load_library_functions({str(fake_gpu_libs.cuda)!r})
        print(cpp.is_cuda_found())
    """,
        LOG,
    )
    assert found_flags(result.stdout) == "False"
    assert result.stderr == f"[DEBUG] {fake_gpu_libs.cuda}: device count=0\n"


@pytest.mark.skipif(ctypes.util.find_library("cudart") is None, reason="no libcudart.so on this machine")
def test_real_cuda_runtime_without_driver_falls_back(run_python):
    # Without a driver the real runtime reports no device, and no HIP runtime is installed.
    result = run_fallback(run_python, "", LOG)
    assert result.stderr == (
        "[DEBUG] libcudart.so: device count=0\n[DEBUG] libamdhip64.so is not installed. fallback\n"
    )


def test_runtime_without_async_copy_is_accepted(run_python, fake_gpu_libs):
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.load_library_functions({str(fake_gpu_libs.no_memcpy_async)!r})
        a, b = cpp.cpu_malloc(8), cpp.cpu_malloc(8)
        print(cpp.is_cuda_found(), cpp.memcpy_h2d_async(a, b, 8))
    """,
        LOG,
    )
    assert found_flags(result.stdout) == "True -1"
    assert result.stderr.endswith(f"[DEBUG] loaded: {fake_gpu_libs.no_memcpy_async} (hip=0)\n")


def test_missing_required_entry_falls_back(run_python, fake_gpu_libs, tmp_path):
    # A runtime that sees devices but exports nothing else.
    source = tmp_path / "partial.c"
    source.write_text("int cudaGetDeviceCount(int* n) { *n = 2; return 0; }\n")
    library = tmp_path / "libpartial.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.load_library_functions({str(library)!r})
        print(cpp.is_cuda_found(), cpp.gpu_malloc(8), cpp.get_device_pci_bus(0) == "")
    """,
        LOG,
    )
    assert found_flags(result.stdout) == "False 0 True"
    assert result.stderr == (
        f"[DEBUG] {library}: device count=2\n[DEBUG] {library} missing required GPU functions. fallback\n"
    )


def test_loader_is_silent_without_init_log(run_python, fake_gpu_libs):
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.set_debug_log(True)
        cpp.load_library_functions({str(fake_gpu_libs.zero_devices)!r})
        cpp.load_library_functions({str(fake_gpu_libs.cuda)!r})
        print(cpp.is_cuda_found())
    """,
    )
    assert (result.stdout, result.stderr) == ("True\n", "")


def test_loaded_state_survives_a_later_failed_load(run_python, fake_gpu_libs, tmp_path):
    result = run_ok(
        run_python,
        f"""
        from zelkio import cpp
        cpp.load_library_functions({str(fake_gpu_libs.cuda)!r})
        cpp.load_library_functions({str(tmp_path / "libmissing.so")!r})
        print(cpp.is_cuda_found(), cpp.is_cufile_found(), cpp.cufile_version())
    """,
    )
    assert found_flags(result.stdout) == "True False 0"
