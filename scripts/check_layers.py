#!/usr/bin/env python3
"""Fails when a source under src/ includes a header of a folder at its own level or above.

The folders are layers; each may include its own headers and those of lower layers only.
"""

import re
import sys
from pathlib import Path

# Lower numbers are lower layers. Folders on one level know nothing of each other.
LAYERS = {
    "common": 0,
    "format": 1,
    "runtime": 1,
    "payload": 2,
    "container": 3,
    "kvcache": 3,
    "io": 3,
    "signing": 3,
    "dstorage": 4,
    "module": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)


def main() -> int:
    src = Path(__file__).resolve().parent.parent / "src"
    faults = []
    for path in sorted(src.rglob("*.[ch]pp")):
        folder = path.relative_to(src).parts[0]
        if folder not in LAYERS:
            faults.append(f"{path.relative_to(src.parent)}: folder {folder} has no layer in {Path(__file__).name}")
            continue
        for included in INCLUDE.findall(path.read_text()):
            if included != folder and LAYERS.get(included, len(LAYERS)) >= LAYERS[folder]:
                faults.append(f"{path.relative_to(src.parent)}: includes {included}/, not below {folder}/")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
