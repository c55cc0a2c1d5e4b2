"""Every ```python and ```sh block of README.md and docs/*.md runs as written.

A document's blocks run in order in one scratch directory, each in a fresh process (a Python
block with the venv's interpreter, a shell block with `bash -e`), with `zelkio` and `python` on
PATH, so a block sees the files the blocks above it made but none of their variables. HTML
comments steer a run:

    <!-- docs-test: setup NAME -->   before the first block: the setup NAME of docs_setups.py
    <!-- docs-test: file NAME -->    on the line before a block: write it to NAME, do not run it

Blocks of any other language (```text for output, ```cpp) are not run.
"""

import os
import re
import subprocess
import sys
from contextlib import ExitStack
from dataclasses import dataclass
from pathlib import Path

import pytest
from docs_setups import SETUPS

import zelkio

ROOT = Path(__file__).resolve().parents[2]
PACKAGE_DIR = Path(zelkio.__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RUN_LANGUAGES = {"python", "sh"}
BLOCK_SECONDS = 300  # a bound on a hung block, not a speed check

FENCE = re.compile(r"^```(\w*)\s*$")
DIRECTIVE = re.compile(r"<!--\s*docs-test:\s*(\w[\w-]*)\s+([^>]*?)\s*-->")


@dataclass
class Block:
    language: str
    line: int  # of the opening fence, 1-based
    code: str
    file: str | None  # written to this file instead of run


def parse(text):
    """(setup names, blocks) of one document."""
    setups, blocks = [], []
    lines = text.splitlines()
    pending_file = None
    position = 0
    while position < len(lines):
        line = lines[position]
        for kind, argument in DIRECTIVE.findall(line):
            if kind == "setup":
                setups.extend(argument.split())
            elif kind == "file":
                pending_file = argument
            else:
                raise ValueError(f"line {position + 1}: unknown docs-test directive {kind!r}")
        opening = FENCE.match(line)
        if opening is None:
            position += 1
            continue
        end = position + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        if end == len(lines):
            raise ValueError(f"line {position + 1}: code block is never closed")
        code = "\n".join(lines[position + 1 : end]) + "\n"
        blocks.append(Block(opening.group(1), position + 1, code, pending_file))
        pending_file = None
        position = end + 1
    return setups, blocks


def tool_dir(base):
    """A folder holding `zelkio` and `python` commands that run this checkout's package with the
    test's interpreter (scripts, not links: a venv's python finds its venv by where it is run from)."""
    folder = base / "bin"
    folder.mkdir()
    for name, arguments in (("python", ""), ("zelkio", " -m zelkio")):
        script = folder / name
        script.write_text(f'#!/bin/sh\nexec "{sys.executable}"{arguments} "$@"\n')
        script.chmod(0o755)
    return folder


def runnable_blocks(document):
    setups, blocks = parse(document.read_text(encoding="utf-8"))
    return setups, [block for block in blocks if block.language in RUN_LANGUAGES or block.file]


@pytest.mark.parametrize(
    "document",
    [document for document in DOCUMENTS if runnable_blocks(document)[1]],
    ids=lambda path: path.relative_to(ROOT).as_posix(),
)
def test_code_blocks_run_as_written(tmp_path, document):
    setups, runnable = runnable_blocks(document)
    unknown = [name for name in setups if name not in SETUPS]
    assert not unknown, f"{document.name}: unknown setup {unknown} (known: {sorted(SETUPS)})"
    workdir = tmp_path / "work"
    workdir.mkdir()
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(tool_dir(tmp_path)), os.path.dirname(sys.executable), env.get("PATH", "")])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_DIR), env.get("PYTHONPATH")]))
    env["HOME"] = str(tmp_path)  # nothing a block does lands in the real home directory
    with ExitStack() as stack:
        for name in setups:
            stack.enter_context(SETUPS[name](workdir, env))
        for block in runnable:
            if block.file:
                (workdir / block.file).write_text(block.code)
                continue
            command = (
                [sys.executable, "-c", block.code] if block.language == "python" else ["bash", "-e", "-c", block.code]
            )
            result = subprocess.run(
                command, cwd=workdir, env=env, capture_output=True, text=True, timeout=BLOCK_SECONDS, check=False
            )
            assert result.returncode == 0, (
                f"{document.name}:{block.line}: the {block.language} block failed with status "
                f"{result.returncode}\n--- block ---\n{block.code}--- stdout ---\n{result.stdout}"
                f"--- stderr ---\n{result.stderr}"
            )


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("```python\nx = 1\n```\n", [("python", 1, "x = 1\n", None)]),
        ("<!-- docs-test: file serve.py -->\n```python\nprint()\n```\n", [("python", 2, "print()\n", "serve.py")]),
        ("```text\n$ zelkio\n```\n\n```sh\nls\n```\n", [("text", 1, "$ zelkio\n", None), ("sh", 5, "ls\n", None)]),
    ],
    ids=["python", "file", "text-and-sh"],
)
def test_parse_finds_blocks_and_their_directives(text, expected):
    _, blocks = parse(text)
    assert [(b.language, b.line, b.code, b.file) for b in blocks] == expected


def test_parse_reads_setups_and_refuses_what_it_cannot_read():
    setups, _ = parse("<!-- docs-test: setup quick-model other -->\n")
    assert setups == ["quick-model", "other"]
    with pytest.raises(ValueError, match="never closed"):
        parse("```sh\nls\n")
    with pytest.raises(ValueError, match="unknown docs-test directive 'skip'"):
        parse("<!-- docs-test: skip this -->\n")
