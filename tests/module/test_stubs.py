"""The .pyi stubs beside the native modules name exactly what the modules define."""

import ast
from pathlib import Path

import pytest

from zelkio import _native, cpp


@pytest.mark.parametrize("module", [cpp, _native], ids=["cpp", "_native"])
def test_stub_names_match_the_module(module):
    stub = Path(module.__file__).parent / f"{module.__name__.rsplit('.', 1)[1]}.pyi"
    tree = ast.parse(stub.read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.FunctionDef | ast.ClassDef)}
    defined = {name for name in vars(module) if not name.startswith("__")}
    assert stubbed == defined
