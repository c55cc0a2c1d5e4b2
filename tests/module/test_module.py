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


@pytest.mark.parametrize(
    "value, expected",
    [("1", True), ("true", True), ("YES", True), ("On", True), ("tRuE", True),
     ("0", False), ("off", False), ("enable", False), ("", False), (None, False)],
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
    [("3.11", "ImportError: Python version mismatch: module was compiled for Python 3.12, "
              "but the interpreter version is incompatible: 3.11"),
     ("3.13", "ImportError: ")],
)
def test_other_interpreter_versions_refuse_import(tmp_path, version, message):
    pythons = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}.*/bin/python{version}")))
    if not pythons:
        pytest.skip(f"no Python {version} on this machine")
    # A bare ".so" name is importable by any CPython, so the module's own version check is what answers.
    shutil.copy(cpp.__file__, tmp_path / "cpp.so")
    result = subprocess.run(
        [pythons[0], "-c", "import cpp"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.returncode != 0
    assert message in result.stderr
