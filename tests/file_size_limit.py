"""Runs a statement in a child process whose files may not grow beyond a limit."""

import os
import subprocess
import sys

from zelkio import cpp


def run_with_file_size_limit(limit, statement):
    """Runs `statement` (Python, with cpp imported) in a child whose files may not grow beyond
    `limit` bytes; returns what it prints: the RuntimeError's message, or nothing."""
    code = (
        "import resource\n"
        "from zelkio import cpp\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
        "try:\n"
        f"    {statement}\n"
        "except RuntimeError as error:\n"
        "    print(error)\n"
    )
    package_root = os.path.dirname(os.path.dirname(cpp.__file__))
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONPATH": package_root},
    )
    assert done.returncode == 0, done.stderr
    return done.stdout
