import subprocess
from pathlib import Path

import pytest

from native_tools import NATIVE_DIR

ROOT = Path(__file__).resolve().parents[2]
TARGETS = sorted(p.name for p in (ROOT / "fuzz" / "corpus").iterdir() if p.is_dir())


@pytest.mark.parametrize("target", TARGETS)
def test_seed_corpus_replays_cleanly(target):
    corpus = ROOT / "fuzz" / "corpus" / target
    done = subprocess.run([NATIVE_DIR / f"fuzz_replay_{target}", corpus], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"replayed {sum(1 for p in corpus.iterdir() if p.is_file())} inputs\n"
