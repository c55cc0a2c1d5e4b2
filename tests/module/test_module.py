import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from zelkio import cpp

PACKAGE_DIR = Path(cpp.__file__).parent


def run_python(code, env_extra=None, python=sys.executable):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELKIO_")}
    env["PYTHONPATH"] = str(PACKAGE_DIR.parent)
    env.update(env_extra or {})
    return subprocess.run([python, "-c", code], env=env, capture_output=True, text=True, timeout=60)


# The streaming function and classes, then every other function, then every other class, in the
# order the module defines them; callers that list the module (documentation, completion) see this order.
DEFINITION_ORDER = [
    "init_dstorage",
    "dstorage_file_handle",
    "dstorage_stream_reader",
    "is_cuda_found",
    "is_hip_found",
    "is_cufile_found",
    "cufile_version",
    "set_debug_log",
    "get_alignment_size",
    "is_gds_supported",
    "init_gds",
    "close_gds",
    "get_device_pci_bus",
    "set_numa_node",
    "read_buffer",
    "parse_metadata_fd",
    "parse_metadata_buffer",
    "parse_kv_fd",
    "encode_file_tensors",
    "write_file",
    "write_kv_file",
    "append_footer_overlay_file",
    "payload_crc32_fd",
    "payload_sha256_fd",
    "verify_x509_signature",
    "decode_payload_fd",
    "decode_kv_entry_fd",
    "decode_chunks_fd",
    "cpu_malloc",
    "cpu_free",
    "gpu_malloc",
    "gpu_free",
    "load_library_functions",
    "memcpy_h2d_async",
    "get_cpp_metrics",
    "set_gil_release",
    "get_gil_release",
    "gds_device_buffer",
    "nogds_file_reader",
    "gds_file_handle",
    "gds_file_reader",
    "cpp_metrics",
]


def test_module_defines_its_names_in_order():
    assert [name for name in vars(cpp) if not name.startswith("__")] == DEFINITION_ORDER


@pytest.mark.parametrize(
    "value, expected",
    [
        ("1", True),
        ("true", True),
        ("YES", True),
        ("On", True),
        ("tRuE", True),
        ("0", False),
        ("off", False),
        ("enable", False),
        ("", False),
        (None, False),
    ],
)
def test_gil_release_environment_switch(value, expected):
    env = {} if value is None else {"ZELKIO_ENABLE_GIL_RELEASE": value}
    result = run_python("from zelkio import cpp; print(cpp.get_gil_release())", env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(expected)


def test_gil_release_setter_overrides_environment():
    code = "from zelkio import cpp; cpp.set_gil_release(False); print(cpp.get_gil_release())"
    result = run_python(code, {"ZELKIO_ENABLE_GIL_RELEASE": "on"})
    assert result.stdout.strip() == "False"
    cpp.set_gil_release(True)
    assert cpp.get_gil_release() is True
    cpp.set_gil_release(False)
    assert cpp.get_gil_release() is False


def test_second_import_reuses_module():
    result = run_python(
        "import importlib, sys; from zelkio import cpp; a = cpp.get_gil_release;"
        "import zelkio.cpp as again; print(again is cpp)"
    )
    assert result.stdout.strip() == "True", result.stderr


# 3.11 reaches the module's own version check; 3.13 lacks symbols the module links against,
# so the dynamic loader refuses it before the check runs.
@pytest.mark.parametrize(
    "version, message",
    [
        (
            "3.11",
            "ImportError: Python version mismatch: module was compiled for Python 3.12, "
            "but the interpreter version is incompatible: 3.11",
        ),
        ("3.13", "ImportError: "),
    ],
)
def test_other_interpreter_versions_refuse_import(tmp_path, version, message):
    pythons = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}.*/bin/python{version}")))
    if not pythons:
        pytest.skip(f"no Python {version} on this machine")
    # A bare ".so" name is importable by any CPython, so the module's own version check is what
    # answers; the core it links against lies beside it, as in the package.
    shutil.copy(cpp.__file__, tmp_path / "cpp.so")
    shutil.copy(os.path.join(os.path.dirname(cpp.__file__), "libzelkio_core.so"), tmp_path)
    result = subprocess.run([pythons[0], "-c", "import cpp"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert message in result.stderr
