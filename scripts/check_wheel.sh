#!/usr/bin/env bash
# Installs a zelkio wheel into a new, throwaway venv and uses it from outside the source tree: the
# command runs, both modules import with libzstd, libdeflate and libcrypto taken from the wheel
# itself (not from the system) and the one core library of the package beside them, and a file
# saved with it loads back.
set -euo pipefail
wheel=$(realpath "$1")
cd "$(dirname "$0")/.."
python312=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python312" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
cd "$work"
"$work/venv/bin/zelkio" --version
"$work/venv/bin/python" - <<'PYTHON'
import os
import subprocess

import numpy as np

import zelkio
from zelkio import _native, cpp, zelk

package = os.path.dirname(zelkio.__file__)
for module in (cpp, _native):
    libraries = subprocess.run(["ldd", module.__file__], capture_output=True, text=True, check=True).stdout
    for name in ("libzstd", "libdeflate", "libcrypto"):
        line = next(line for line in libraries.splitlines() if name in line)
        assert "zelkio.libs" in line, f"{module.__name__} takes {name} from outside the wheel: {line.strip()}"
    # Both modules share the one core beside them, so its state exists once per process.
    line = next(line for line in libraries.splitlines() if "libzelkio_core" in line)
    core = line.split("=>")[1].split("(")[0].strip()
    assert os.path.dirname(os.path.realpath(core)) == os.path.realpath(package), f"{module.__name__}: {line.strip()}"
from importlib import metadata as package_metadata
from pathlib import Path

wheel_metadata = package_metadata.metadata("zelkio")
assert wheel_metadata["License-Expression"] == "Apache-2.0", wheel_metadata.get_all("License-Expression")
licenses = [path for path in package_metadata.files("zelkio") if path.name == "LICENSE"]
assert licenses and "Apache License" in licenses[0].read_text(), licenses
assert (Path(zelkio.__file__).parent / "py.typed").exists(), "py.typed is missing"
weights = np.arange(1000, dtype=np.float32)
zelk.save("model.zelk", {"w": weights}, {"note": "from the wheel"})
metadata, tensors = zelk.load("model.zelk")
assert metadata == {"note": "from the wheel"} and np.array_equal(tensors["w"], weights)
print(f"wheel-check: zelkio {zelkio.__version__} from {os.path.dirname(zelkio.__file__)}: imports, "
      f"bundles its libraries, round-trips a file; license {wheel_metadata['License-Expression']}, py.typed")
PYTHON
