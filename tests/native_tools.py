"""Where the native test drivers are: <build dir>/native of the development build, or the folder
ZELKIO_NATIVE_DIR names (a sanitizer build's)."""

import os
from pathlib import Path

NATIVE_DIR = Path(
    os.environ.get("ZELKIO_NATIVE_DIR") or Path(__file__).resolve().parents[1] / "build" / "dev" / "native"
)
