"""Both native modules use one core: its process-wide state (runtime table, counters) exists once."""

import os
from pathlib import Path

import numpy as np
import pytest

import zelkio
from zelkio import _native, cpp


def test_the_process_maps_one_core_beside_the_modules():
    mapped = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines() if "libzelkio_core" in line}
    assert [Path(path).parent for path in mapped] == [Path(cpp.__file__).parent]
    assert Path(_native.__file__).parent == Path(cpp.__file__).parent


def test_a_parse_through_cpp_counts_in_the_core_native_reads(tmp_path):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"w": np.arange(4, dtype=np.float32)})
    before = _native.container_parse_count()
    fd = os.open(path, os.O_RDONLY)
    try:
        cpp.parse_metadata_fd(fd, str(path), os.fstat(fd).st_size)
    finally:
        os.close(fd)
    assert _native.container_parse_count() == before + 1


# The runtime table is process-wide and permanent: each case runs in a fresh interpreter.
@pytest.mark.parametrize(
    ("load", "probe"),
    [
        ("cpp.load_library_functions(LIBRARY)", "_native.gpu_runtime_found()"),
        ("_native.load_gpu_runtime(LIBRARY)", "cpp.is_cuda_found()"),
    ],
    ids=["loaded-by-cpp", "loaded-by-native"],
)
def test_a_runtime_loaded_through_one_module_serves_the_other(run_python, fake_gpu_libs, load, probe):
    result = run_python(
        f"""
        from zelkio import _native, cpp
        LIBRARY = {str(fake_gpu_libs.cuda)!r}
        print({probe})
        {load}
        print({probe})
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-2:] == ["False", "True"]
